// The Win32 launcher against real processes: the stand-in wsl.exe built
// beside the tests (fakes/wsl.exe) records what it received and does what
// its environment says.
#include "exec/child_process.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_task.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A null module handle asks for the running executable's own path, so the fake is found next to
// the tests whatever the working directory is.
fs::path own_folder() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path();
}

std::string fake_wsl() { return (own_folder() / "fakes" / "wsl.exe").string(); }

// Sets the fake's instructions for one test and clears them afterwards.
class FakeEnvironment {
 public:
  // A null value deletes the variable instead of setting it empty. The variables belong to this
  // test process, so one left behind would reach the children of later tests as well.
  ~FakeEnvironment() {
    for (const auto& name : names_) ::SetEnvironmentVariableW(name.c_str(), nullptr);
  }
  void set(const std::wstring& name, const std::wstring& value) {
    ::SetEnvironmentVariableW(name.c_str(), value.c_str());
    names_.push_back(name);
  }

 private:
  std::vector<std::wstring> names_;
};

// The process id in the name keeps two test processes running at the same time out of each other's
// files.
fs::path temporary_file(const std::string& name) {
  return fs::temp_directory_path() / ("vantorel-" + std::to_string(::GetCurrentProcessId()) + "-" + name);
}

std::string read_file(const fs::path& path) {
  // Binary mode stops the runtime from turning CR LF into LF, so the text returned is what the
  // fake wrote, byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CommandRun run(CommandLine command, std::chrono::milliseconds limit = 20s) {
  return testing::run_task(run_command(std::move(command), limit));
}

bool process_alive(DWORD id) {
  // A process handle becomes signalled when its process ends, so a wait of zero milliseconds that
  // times out means it is still running. An id that can't be opened counts as not alive.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!process) return false;
  bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

TEST(ChildProcessWin32, HostileArgumentsArriveExactly) {
  // Long, yet with quoting well inside the system's 32,767-character limit.
  std::string long_script = "printf '%s\\n' ";
  while (long_script.size() < 30000) long_script += "echo \"$HOME\" 'a b' | tr a-z A-Z && printf %s\\\\n done; ";
  // The loop above overshoots 30000 by part of a phrase. The cut may fall inside a quoted part,
  // which does no harm because the text is only passed along and never run.
  long_script.resize(30000);
  // The entries cover different quoting rules: an empty argument exists only if it is quoted,
  // backslashes count as escapes only in front of a quote, and a trailing backslash in an argument
  // with spaces would swallow the closing quote. The entries with % and ^&|<> would change if a
  // command interpreter stood in between.
  const std::vector<std::string> arguments = {
      "plain", "", "two words", "tab\there", "\"", "say \"hi\"", "back\\slash", "trailing\\", "trailing space\\",
      "\\\\\"", "a\\\\\\\"b", "%PATH%", "^&|<>", "\"^&|<>\" %OS%", "Grüße ☃ 日本", "new\nline", long_script,
  };
  fs::path record = temporary_file("hostile.json");
  FakeEnvironment env;
  env.set(L"FAKE_RECORD", record.wstring());
  CommandRun result = run({fake_wsl(), arguments});
  ASSERT_EQ(result.ending, CommandRun::Ending::Exited) << result.error;
  auto received = nlohmann::json::parse(read_file(record));
  // Checked first and fatally, because the loop below reads both lists by the same index.
  ASSERT_EQ(received.size(), arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    const auto got = received[i].get<std::string>();
    // Comparing inside EXPECT_TRUE keeps a mismatch in the 30000-byte script from printing both
    // strings in full.
    EXPECT_TRUE(got == arguments[i]) << "argument " << i << ": " << got.size() << " bytes arrived, "
                                     << arguments[i].size() << " sent; first 80: " << got.substr(0, 80);
  }
  fs::remove(record);
}

TEST(ChildProcessWin32, ACommandLineBeyondTheSystemLimitIsRefusedNotCut) {
  // As written, 17000 quotes are below the limit of 32767. Escaping puts a backslash before each
  // one, which gives at least 34000 characters, so the limit has to be applied to the quoted line.
  CommandRun result = run({fake_wsl(), {std::string(17000, '"')}});
  EXPECT_EQ(result.ending, CommandRun::Ending::StartFailed);
  EXPECT_EQ(result.error, "the command line is longer than Windows allows (32767 characters)");
}

TEST(ChildProcessWin32, OutputsAndExitCodesPassThrough) {
  // 70000 fits in neither 8 nor 16 bits. Cut to a byte it would arrive as 112, so this case shows
  // that the full Windows exit code is kept.
  for (int code : {0, 3, 255, 70000}) {
    FakeEnvironment env;
    env.set(L"FAKE_STDOUT", L"out ☃");
    env.set(L"FAKE_STDERR", L"err");
    env.set(L"FAKE_EXIT", std::to_wstring(code));
    CommandRun result = run({fake_wsl(), {}});
    ASSERT_EQ(result.ending, CommandRun::Ending::Exited) << result.error;
    EXPECT_EQ(result.exit.status(), code);
    EXPECT_EQ(result.out, "out ☃");
    EXPECT_EQ(result.err, "err");
  }
}

TEST(ChildProcessWin32, TwentyMegabytesArriveWhole) {
  FakeEnvironment env;
  // 20 << 20 is 20971520 bytes, far more than a pipe holds. The fake can finish writing only if
  // the launcher reads while the process runs.
  env.set(L"FAKE_STDOUT_BYTES", std::to_wstring(20 << 20));
  CommandRun result = run({fake_wsl(), {}});
  ASSERT_EQ(result.ending, CommandRun::Ending::Exited) << result.error;
  ASSERT_EQ(result.out.size(), size_t{20} << 20);
  // The probes at offsets 0 and 64 expect different letters, so output that is shifted or out of
  // order there fails even when the total size is right.
  EXPECT_EQ(result.out.substr(0, 3), "axx");
  EXPECT_EQ(result.out.substr(64, 2), "bx");
}

TEST(ChildProcessWin32, TimeOutEndsTheWholeTreeAtOnce) {
  fs::path pids = temporary_file("tree.txt");
  fs::path done = temporary_file("done.txt");
  FakeEnvironment env;
  env.set(L"FAKE_PID_FILE", pids.wstring());
  env.set(L"FAKE_SLEEP_MS", L"30000");
  env.set(L"FAKE_DONE", done.wstring());
  auto started = std::chrono::steady_clock::now();
  CommandRun result = run({fake_wsl(), {}}, 1500ms);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.ending, CommandRun::Ending::TimedOut);
  // Ten seconds leaves room for a slow machine, yet stays well below the fake's 30-second sleep,
  // so a run that merely waited for the fake to finish would fail.
  EXPECT_LT(took, 10s);
  DWORD parent = 0, child = 0;
  std::ifstream(pids) >> parent >> child;
  // An id still at 0 means that the file held no second number. Without this stop the checks below
  // would pass for nothing, since process_alive reports false for an id it can't open.
  ASSERT_NE(child, 0u) << "the fake did not start its child";
  // Termination may complete shortly after the run returns, so both processes get up to 200 waits
  // of 10 ms, about two seconds.
  for (int i = 0; i < 200 && (process_alive(parent) || process_alive(child)); ++i) ::Sleep(10);
  EXPECT_FALSE(process_alive(parent));
  EXPECT_FALSE(process_alive(child));
  EXPECT_FALSE(fs::exists(done));
  fs::remove(pids);
}

TEST(ChildProcessWin32, MissingProgramIsAStartFailure) {
  CommandRun result = run({"vantorel-no-such-program.exe", {"x"}});
  EXPECT_EQ(result.ending, CommandRun::Ending::StartFailed);
  EXPECT_FALSE(result.error.empty());
}

TEST(ChildProcessWin32, StopEndsALongLivedProcess) {
  FakeEnvironment env;
  env.set(L"FAKE_SLEEP_MS", L"30000");
  auto spawned = ChildProcess::spawn({fake_wsl(), {}});
  // The result holds either the process at index 0 or the error text at index 1. std::get throws
  // on the wrong one, so the index is asserted first.
  ASSERT_EQ(spawned.index(), 0u) << std::get<1>(spawned);
  auto& child = std::get<ChildProcess>(spawned);
  // The id is taken while the process runs, so that its end can be checked from outside the
  // ChildProcess object after stop.
  DWORD id = static_cast<DWORD>(child.id());
  EXPECT_FALSE(child.poll());
  auto exit = testing::run_task(child.stop(5s));
  ASSERT_TRUE(exit);
  EXPECT_FALSE(process_alive(id));
}

}  // namespace
}  // namespace vantorel
