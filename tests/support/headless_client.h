// Drives the vantorel-headless tool the way a script would: one process,
// requests written as JSON lines, replies read until it exits.
//
// Thread rules: a plain blocking call; call it from the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <string>
#include <vector>

#include "commands/outcome.h"

namespace vantorel::testing {

/// How to start the headless tool for one session.
struct HeadlessOptions {
  std::filesystem::path config_dir;
  std::vector<std::string> extra_args;  ///< e.g. {"--host", "windows"}
  /// Environment changes for the tool (HOME, PATH, ...); nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  /// The whole session is killed past this, and the call fails the test.
  std::chrono::seconds limit{120};
  /// The tool to run; empty: vantorel-headless.
  std::string program;
};

/// One running tool, driven a line at a time: for calls that depend on
/// replies already read (cancel_call after the first event).
class HeadlessPipe {
 public:
  explicit HeadlessPipe(const HeadlessOptions& options);
  /// Kills the tool if it still runs.
  ~HeadlessPipe();
  HeadlessPipe(const HeadlessPipe&) = delete;
  HeadlessPipe& operator=(const HeadlessPipe&) = delete;

  void send(const Json& request);
  /// The next line parsed, or null when the tool ended first or the
  /// session's limit passed (which fails the test).
  Json next();
  /// Ends the tool's input.
  void close_input();
  /// Reads to the end of output; returns the lines not read yet and the
  /// tool's exit status (-1 when it did not exit by itself in time).
  std::pair<std::vector<Json>, int> finish();

 private:
  bool fill();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::chrono::steady_clock::time_point deadline_;
};

/// Starts the tool, writes `requests` (one object per line), closes its
/// input and returns every reply line parsed, in the order written. A
/// reply that is not JSON comes back as a JSON string holding the line.
std::vector<Json> run_headless(const HeadlessOptions& options, const std::vector<Json>& requests);

/// The reply whose "id" equals `id`, or null when there is none.
Json reply_with_id(const std::vector<Json>& replies, const Json& id);

}  // namespace vantorel::testing
