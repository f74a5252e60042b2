// Drives the vantorel-headless tool the way a script would: one process,
// requests written as JSON lines, replies read until it exits.
//
// Thread rules: a plain blocking call; call it from the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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
};

/// Starts the tool, writes `requests` (one object per line), closes its
/// input and returns every reply line parsed, in the order written. A
/// reply that is not JSON comes back as a JSON string holding the line.
std::vector<Json> run_headless(const HeadlessOptions& options, const std::vector<Json>& requests);

/// The reply whose "id" equals `id`, or null when there is none.
Json reply_with_id(const std::vector<Json>& replies, const Json& id);

}  // namespace vantorel::testing
