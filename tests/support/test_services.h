// What tests use to reach the real services the test command starts, and
// to give local runs fake programs.
//
// The test command (scripts/test.sh) runs tests/support/sshd.sh, which
// starts a private sshd on 127.0.0.1 and exports its details as
// VANTOREL_TEST_SSH_* variables. A test that needs it says
//
//   VANTOREL_REQUIRE_TEST_SSH(ssh);           // skips when not running
//   Server server = test_ssh_server(ssh);      // a remote Server for it
//
// and the product's `ssh` then finds the hermetic client wrapper first on
// PATH. When the variables are absent the test is skipped with a message;
// with CI=true it fails instead, since CI must run everything.
//
// Local runs (`sh -lc`) read $HOME/.profile after /etc/profile has reset
// PATH, so a test gives "This Computer" fake programs through a FakeHome:
//
//   FakeHome home;                             // HOME points here until destroyed
//   home.add_program("docker", "echo 24.0.7");
//
// Thread rules: these helpers change this process's environment (PATH,
// HOME). Call them from the test's own thread before starting runs, never
// while runs are in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"

namespace vantorel::testing {

/// The test sshd as sshd.sh describes it in the environment.
struct TestSsh {
  std::uint16_t port = 0;
  std::string user;
  std::filesystem::path key_path;     ///< the client's private key
  std::filesystem::path wrapper_dir;  ///< holds the hermetic `ssh` wrapper
  /// HOME of remote commands (a remote "~"); empty when not exported.
  std::filesystem::path remote_home;
};

/// Reads VANTOREL_TEST_SSH_*; nothing when any is missing or malformed.
std::optional<TestSsh> test_ssh_from_env();

/// True when CI=true: missing services are then failures, not skips.
bool services_required();

/// The message a test gives when a service is missing.
std::string missing_service_message(std::string_view service);

/// A "This Computer" server with a fresh id.
Server local_test_server();

/// The JSON of a CheckReply, as the diagnostics answer.
Json check_reply_json(bool ok, std::string message);

/// A remote Server for the test sshd: 127.0.0.1, its port, its account, its key.
Server test_ssh_server(const TestSsh& ssh);

/// Gives `path` and everything below it to the test sshd's account, so
/// remote commands may change what a test prepared as a local user.
void hand_to_ssh_account(const TestSsh& ssh, const std::filesystem::path& path);

/// Puts the ssh wrapper first on this process's PATH (once; idempotent),
/// so every `ssh` the product starts is the hermetic one.
void use_ssh_wrapper(const TestSsh& ssh);

/// `path` with the wrapper directory put first, for child processes (the
/// headless tool) that get their own environment.
std::string path_with_ssh_wrapper(const TestSsh& ssh, std::string_view path);

/// A fresh directory under the system's temporary folder, removed by the
/// owner (see TempDir).
std::filesystem::path make_temp_dir(std::string_view prefix);

/// A temporary directory removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vantorel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets (or, with nullopt, unsets) one environment variable of this process
/// and restores the previous value when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A temporary home folder whose .profile puts fake_bin() first on PATH.
/// While it lives, HOME points at it (restored afterwards), so every local
/// `sh -lc` run finds the fakes before the real programs.
class FakeHome {
 public:
  FakeHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path fake_bin() const { return dir_.path() / "fake-bin"; }
  /// Writes an executable `name` into fake_bin() running `body` with /bin/sh.
  void add_program(std::string_view name, std::string_view body);
  /// Appends a line to .profile (after the PATH line): a login banner, say.
  void add_profile_line(std::string_view line);

 private:
  TempDir dir_;
  ScopedEnv home_env_;
};

/// Contents of /proc/<pid>/<file>; empty when the process has ended, even
/// mid-read (the kernel then fails the read with ESRCH).
std::string read_proc_file(int pid, std::string_view file);

/// Pids listed in /proc at the time of the call.
std::vector<int> all_pids();

/// True when the process is gone: no such pid, or a zombie (state Z or X),
/// since nothing here reaps orphans.
bool process_gone(int pid);

/// Waits up to `within` for process_gone(pid); a killed process may take a
/// moment to die.
bool process_gone_soon(int pid, std::chrono::milliseconds within = std::chrono::milliseconds(5000));

/// Waits up to `within` until `pid`, a child of this process, has been
/// collected: not even a zombie is left.
bool process_collected_soon(int pid, std::chrono::milliseconds within = std::chrono::milliseconds(5000));

/// Reads pids (one per line, as a script echoed them) from `text`.
std::vector<int> parse_pids(std::string_view text);

}  // namespace vantorel::testing

/// Binds `var` (a TestSsh) to the test sshd, or ends the test: skipped when
/// the services are not running, failed when CI=true. Also puts the ssh
/// wrapper first on PATH.
#define VANTOREL_REQUIRE_TEST_SSH(var)                                          \
  auto var##_or_none = ::vantorel::testing::test_ssh_from_env();                \
  if (!var##_or_none) {                                                         \
    if (::vantorel::testing::services_required()) {                             \
      FAIL() << ::vantorel::testing::missing_service_message("sshd");           \
    }                                                                           \
    GTEST_SKIP() << ::vantorel::testing::missing_service_message("sshd");       \
  }                                                                             \
  const ::vantorel::testing::TestSsh& var = *var##_or_none;                     \
  ::vantorel::testing::use_ssh_wrapper(var)
