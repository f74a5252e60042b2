// The stand-in model hub (tests/hub/standin_hub.py) run by a test: a real
// HTTP server on 127.0.0.1 that real curl downloads from, with
// repositories the test writes and misbehaviours it chooses.
//
// Thread rules: use from the test's own thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_services.h"
#include "util/json.h"

namespace vantorel::testing {

class StandinHub {
 public:
  /// Starts the hub; `token` is the one it accepts for gated repositories.
  explicit StandinHub(std::string token = "hf_standin_token_0123456789");
  ~StandinHub();
  StandinHub(const StandinHub&) = delete;
  StandinHub& operator=(const StandinHub&) = delete;

  /// "http://127.0.0.1:PORT"
  std::string endpoint() const;
  const std::string& token() const { return token_; }

  /// Writes `content` as `file` of repository `repo` ("owner/name").
  void add_file(const std::string& repo, const std::string& file, const std::string& content);
  /// Writes a file of `size` bytes that differ from file to file.
  void add_sized_file(const std::string& repo, const std::string& file, std::size_t size);
  /// The repository's misbehaviours (see standin_hub.py).
  void configure(const std::string& repo, const Json& config);
  /// Lets the transfers a "hold_after" repository holds go on.
  void release(const std::string& repo);
  /// Where a repository's files are.
  std::filesystem::path repo_dir(const std::string& repo) const;

  /// Every request so far: path, authorization, range, sent.
  std::vector<Json> requests() const;

 private:
  std::string token_;
  TempDir root_{"vantorel-hub"};
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace vantorel::testing
