// The launcher's promises, seen through run_script on the real `sh`: no
// descriptor leaks into children, time-outs and abandoned runs leave no
// process behind, and many runs at once on a small pool all finish.
#include "exec/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "exec/script_runner.h"
#include "support/run_task.h"
#include "support/test_services.h"
#include "util/text.h"

namespace vantorel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_task;

Server local() {
  Server server;
  server.kind = ServerKind::Local;
  return server;
}

RunnerEnvironment linux_env() { return RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)); }

// Live (non-zombie) processes whose process group is `pgid`.
std::vector<int> live_group_members(int pgid) {
  std::vector<int> members;
  for (int pid : testing::all_pids()) {
    std::string text = testing::read_proc_file(pid, "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": state, ppid, pgrp.
    auto fields = split_white_space(std::string_view(text).substr(close + 1));
    if (fields.size() < 3) continue;
    unsigned long long group = 0;
    if (fields[0] == "Z" || fields[0] == "X") continue;
    if (parse_unsigned(fields[2], 4194304, group) && static_cast<int>(group) == pgid) members.push_back(pid);
  }
  return members;
}

// Waits until `file` holds at least `lines` pids (a script writes them).
std::vector<int> wait_for_pids(const std::filesystem::path& file, size_t lines) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pids = testing::parse_pids(text);
    if (pids.size() >= lines && text.ends_with('\n')) return pids;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// A script that records its shell's pid (= its process group) and a
// background child's pid, then blocks in a foreground child.
std::string tree_script(const std::filesystem::path& pid_file) {
  return "echo $$ > '" + pid_file.string() + "'; sleep 30 & echo $! >> '" + pid_file.string() +
         "'; sleep 30; echo never";
}

// SIGKILL reaches the rest of a group asynchronously: the leader is reaped
// before the run returns, its group members die a moment later.
void expect_group_gone(const std::vector<int>& pids) {
  ASSERT_EQ(pids.size(), 2u);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!live_group_members(pids[0]).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(testing::process_gone_soon(pids[0])) << "shell " << pids[0];
  EXPECT_TRUE(testing::process_gone_soon(pids[1])) << "background sleep " << pids[1];
  EXPECT_EQ(live_group_members(pids[0]), std::vector<int>{}) << "process group " << pids[0];
}

class ChildProcessConcurrency : public ::testing::Test {
 protected:
  testing::FakeHome home_;
  testing::TempDir scratch_;
  std::filesystem::path pid_file_ = scratch_.path() / "pids";
};

TEST_F(ChildProcessConcurrency, TimeOutKillsTheWholeGroupAfterTheLimit) {
  auto started = std::chrono::steady_clock::now();
  RunResult result = run_task(run_script(linux_env(), local(), tree_script(pid_file_), 4s));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.output, "Local command timed out");
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_GE(elapsed, 4s);
  EXPECT_LT(elapsed, 25s);  // well before the script's own 30 s
  expect_group_gone(wait_for_pids(pid_file_, 2));
}

// A process outside the group (an SSH connection master, say) may hold
// the run's pipes open after the kill: the time-out is still reported at
// once, and the killed leader does not stay a zombie.
TEST_F(ChildProcessConcurrency, TimeOutRepliesAtOnceWhileAStrangerHoldsThePipes) {
  const std::string script = "setsid sleep 30 & echo $! > '" + pid_file_.string() + "'; echo $$ >> '" +
                             pid_file_.string() + "'; sleep 30";
  auto started = std::chrono::steady_clock::now();
  RunResult result = run_task(run_script(linux_env(), local(), script, 1s));
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto pids = wait_for_pids(pid_file_, 2);
  ASSERT_EQ(pids.size(), 2u);
  ::kill(pids[0], SIGKILL);
  EXPECT_EQ(result.output, "Local command timed out");
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(testing::process_collected_soon(pids[1])) << "leader " << pids[1];
}

TEST_F(ChildProcessConcurrency, CancelledRunKillsTheGroup) {
  asio::thread_pool pool(2);
  // A cancellation signal is not thread-safe: emit it on the run's strand.
  auto strand = asio::make_strand(pool);
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(strand, run_script(linux_env(), local(), tree_script(pid_file_), 60s),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto pids = wait_for_pids(pid_file_, 2);
  ASSERT_EQ(pids.size(), 2u);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  RunResult result = future.get();
  EXPECT_EQ(result.exit_status, -1);
  expect_group_gone(pids);
  pool.join();
}

TEST_F(ChildProcessConcurrency, DestroyedRunKillsTheGroup) {
  std::vector<int> pids;
  {
    asio::io_context context;
    asio::co_spawn(context, run_script(linux_env(), local(), tree_script(pid_file_), 60s), asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      context.run_for(20ms);
      std::ifstream in(pid_file_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.ends_with('\n')) pids = testing::parse_pids(text);
    }
    ASSERT_EQ(pids.size(), 2u);
    context.stop();
    // Destroying the context destroys the suspended run with it.
  }
  expect_group_gone(pids);
}

TEST_F(ChildProcessConcurrency, ChildrenInheritNoDescriptorsButTheirOwn) {
  // A descriptor this process opened without close-on-exec, and pipes of
  // other runs in flight: a child must see none of them.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  asio::thread_pool pool(4);
  std::vector<std::future<RunResult>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(asio::co_spawn(pool, run_script(linux_env(), local(), "sleep 1", 20s), asio::use_future));
  }
  // `ls` lists the shell's descriptors; the shell itself opens no pipe.
  auto probe = asio::co_spawn(pool, run_script(linux_env(), local(), "ls -l /proc/$$/fd", 20s), asio::use_future);
  RunResult result = probe.get();
  for (auto& run : busy) EXPECT_EQ(run.get().exit_status, 0);
  pool.join();
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_EQ(result.exit_status, 0) << result.output;
  std::vector<std::string> pipe_fds;
  for (auto line : split_lines(result.output)) {
    auto arrow = line.find(" -> pipe:");
    if (arrow == std::string_view::npos) continue;
    auto words = split_white_space(line.substr(0, arrow));
    pipe_fds.emplace_back(words.back());
  }
  EXPECT_EQ(pipe_fds, (std::vector<std::string>{"1", "2"})) << result.output;
}

// Loads the whole machine for seconds: the suite runs "*Stress.*" tests alone.
TEST(RunnerConcurrencyStress, ThreeHundredRunsAtOnceOnFourThreads) {
  testing::FakeHome home;
  constexpr int kRuns = 300;
  int fds_before = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, ++fds_before;

  std::vector<int> pids;
  int failures = 0;
  {
    asio::thread_pool pool(4);
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.push_back(asio::co_spawn(pool, run_script(linux_env(), local(), "sleep 0.2; echo $$", 300s),
                                    asio::use_future));
    }
    for (auto& run : runs) {
      RunResult result = run.get();
      auto got = testing::parse_pids(result.output);
      if (result.exit_status != 0 || got.size() != 1) {
        if (++failures <= 3) ADD_FAILURE() << result.exit_status << ": " << result.output;
        continue;
      }
      pids.push_back(got[0]);
    }
    // The pool's own descriptors go with it.
  }
  EXPECT_EQ(failures, 0);
  for (int pid : pids) EXPECT_TRUE(testing::process_gone_soon(pid)) << pid;
  int fds_after = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) (void)entry, ++fds_after;
  EXPECT_EQ(fds_after, fds_before) << "descriptors left open by the runs";
}

TEST(ChildProcess, ReapReportsHowTheProcessEnded) {
  struct Case {
    std::string script;
    bool signaled;
    int code, signal, status;
  };
  std::vector<Case> cases = {
      {"exit 0", false, 0, 0, 0},
      {"exit 42", false, 42, 0, 42},
      {"kill -KILL $$", true, 0, 9, 137},
      {"kill -SEGV $$", true, 0, 11, 139},
  };
  for (const auto& c : cases) {
    auto spawned = ChildProcess::spawn({"sh", {"-c", c.script}});
    ASSERT_TRUE(std::holds_alternative<ChildProcess>(spawned)) << std::get<std::string>(spawned);
    auto& child = std::get<ChildProcess>(spawned);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<ExitInfo> ended;
    while (!(ended = child.poll()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ended) << c.script;
    ExitInfo info = *ended;
    EXPECT_EQ(info.signaled, c.signaled) << c.script;
    EXPECT_EQ(info.code, c.code) << c.script;
    EXPECT_EQ(info.signal, c.signal) << c.script;
    EXPECT_EQ(info.status(), c.status) << c.script;
  }
}

TEST(ChildProcess, DestroyingAnUnreapedChildKillsIt) {
  int pid = -1;
  {
    auto spawned = ChildProcess::spawn({"sleep", {"30"}});
    ASSERT_TRUE(std::holds_alternative<ChildProcess>(spawned));
    pid = static_cast<int>(std::get<ChildProcess>(spawned).id());
    EXPECT_FALSE(testing::process_gone(pid));
  }
  EXPECT_TRUE(testing::process_gone_soon(pid));
  EXPECT_TRUE(testing::process_collected_soon(pid));
}

}  // namespace
}  // namespace vantorel
