// What run_script costs over the process it starts.
//
//  - one local run of `printf` (through `sh -lc`, pipes, pidfd, timer)
//    against a bare posix_spawnp of the same `sh -lc` command that reads
//    its stdout and waits for it: the ratio should be close to 1.0;
//  - 300 runs of `sleep 0.2; echo x` at once on a 4-thread pool against
//    the same 300 commands started by a shell loop with `&` and `wait`.
//
// Prints Google Benchmark's table (medians of the repetitions) and then the
// two ratios. Usage: vantorel_bench_runner [benchmark flags]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "exec/script_runner.h"

extern char** environ;

namespace vantorel {
namespace {

namespace asio = boost::asio;

// The doubled backslash leaves a literal \n in the script, which the shell's printf turns into the
// newline.
constexpr const char* kPrintfScript = "printf 'vantorel bench\\n'";
// The loop baseline wraps this text in single quotes, so it must not contain one itself.
constexpr const char* kSleepScript = "sleep 0.2; echo x";
constexpr int kConcurrentRuns = 300;

Server local_server() {
  Server server;
  server.kind = ServerKind::Local;
  return server;
}

RunnerEnvironment linux_env() { return RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)); }

// posix_spawnp + read stdout to its end + waitpid: the least a run can do.
int spawn_and_wait(const std::vector<std::string>& args, bool read_stdout) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (read_stdout) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The duplicate on descriptor 1 does not inherit O_CLOEXEC, so the child keeps its stdout
    // while both original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer. The other entries borrow the
  // strings in args, which outlive the call.
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  if (read_stdout) ::close(fds[1]);
  if (rc != 0) return -1;
  if (read_stdout) {
    char buffer[4096];
    // Draining before waitpid keeps a child with more output than the pipe holds from blocking
    // forever.
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    ::close(fds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and is reported as -1, which callers treat like
  // any other non-zero result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_RunScriptPrintf(benchmark::State& state) {
  asio::io_context context;
  RunnerEnvironment env = linux_env();
  for (auto _ : state) {
    // co_spawn only queues the coroutine here; it starts when this thread enters context.run().
    auto future = asio::co_spawn(context, run_script(env, local_server(), kPrintfScript, std::chrono::seconds(30)),
                                 asio::use_future);
    // run() leaves the context stopped once it is out of work, so without restart() the second
    // iteration would return at once and future.get() would wait forever.
    context.restart();
    context.run();
    RunResult result = future.get();
    if (result.exit_status != 0) state.SkipWithError(result.output.c_str());
  }
}

void BM_BareSpawnPrintf(benchmark::State& state) {
  for (auto _ : state) {
    if (spawn_and_wait({"sh", "-lc", kPrintfScript}, true) != 0) state.SkipWithError("sh failed");
  }
}

void BM_RunScript300AtOnce(benchmark::State& state) {
  RunnerEnvironment env = linux_env();
  for (auto _ : state) {
    // The pool is built and joined inside the timed loop, so starting and ending its four threads
    // counts towards the result.
    asio::thread_pool pool(4);
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < kConcurrentRuns; ++i) {
      runs.push_back(
          asio::co_spawn(pool, run_script(env, local_server(), kSleepScript, std::chrono::seconds(300)),
                         asio::use_future));
    }
    int failed = 0;
    // Results are collected only after all runs are queued, so the runs overlap. The loop ends
    // when the slowest one has finished.
    for (auto& run : runs) failed += run.get().exit_status != 0;
    pool.join();
    if (failed) state.SkipWithError("some runs failed");
  }
}

void BM_ShellLoop300AtOnce(benchmark::State& state) {
  // The counter goes from 0 to 299, starting one background shell each time; the final wait keeps
  // the outer shell alive until they have all ended.
  std::string loop = "i=0; while [ $i -lt " + std::to_string(kConcurrentRuns) +
                     " ]; do sh -lc '" + kSleepScript + "' >/dev/null & i=$((i+1)); done; wait";
  for (auto _ : state) {
    if (spawn_and_wait({"sh", "-c", loop}, false) != 0) state.SkipWithError("loop failed");
  }
}

// Five repetitions of 20 iterations give five averages, and the reported median is the middle one.
BENCHMARK(BM_RunScriptPrintf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_BareSpawnPrintf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
BENCHMARK(BM_RunScript300AtOnce)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ShellLoop300AtOnce)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The console table, plus the medians kept for the ratios.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates arrive as extra runs beside the plain repetitions. The key is the bare function
      // name, without suffixes such as the iteration count, so main can look it up directly.
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    auto it = medians_.find(name);
    // A benchmark left out by a filter flag has no entry and reads as 0.0.
    return it == medians_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantorel::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* a, const char* b) {
    double x = reporter.median(a), y = reporter.median(b);
    // A missing baseline yields 0 instead of a division by zero; medians of 3.30 and 3.00 give
    // 1.10.
    return y > 0 ? x / y : 0.0;
  };
  std::printf("\n%-48s %10s %10s %7s\n", "comparison (medians, ms)", "runner", "baseline", "ratio");
  std::printf("%-48s %10.2f %10.2f %7.2f\n", "one printf run vs bare spawn-and-wait",
              reporter.median("BM_RunScriptPrintf"), reporter.median("BM_BareSpawnPrintf"),
              ratio("BM_RunScriptPrintf", "BM_BareSpawnPrintf"));
  std::printf("%-48s %10.2f %10.2f %7.2f\n", "300 runs at once (4 threads) vs shell & loop",
              reporter.median("BM_RunScript300AtOnce"), reporter.median("BM_ShellLoop300AtOnce"),
              ratio("BM_RunScript300AtOnce", "BM_ShellLoop300AtOnce"));
  return 0;
}
