// The GPU sample's cost: reading an 8-GPU, 64-process sample against merely
// splitting it into lines, and one whole gpu_stats call against the test
// sshd (one script run: both queries, /proc and the container inspect)
// against a bare `true` run through the same ssh path.
//
// The remote figures need the test sshd (tests/support/sshd.sh):
//   bash tests/support/sshd.sh start /tmp/bench-ssh
//   source /tmp/bench-ssh/ssh.env
//   build/bench/gpu_bench
// Without VANTOREL_TEST_SSH_* they report an error and skip.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/commands.h"
#include "gpu/gpu_sample.h"
#include "exec/script_runner.h"
#include "lib/dispatcher.h"
#include "util/text.h"

namespace vantorel {
namespace {

std::string recorded_sample() {
  std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/tests/data/nvidia-smi/eight-gpus-64-processes.txt",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_ReadGpuSample8x64(benchmark::State& state) {
  const std::string text = recorded_sample();
  for (auto _ : state) {
    GpuStats stats = read_gpu_stats(text);
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadGpuSample8x64)->Unit(benchmark::kMicrosecond);

// The floor: touching every line once and nothing more.
void BM_SplitLinesGpuSample8x64(benchmark::State& state) {
  const std::string text = recorded_sample();
  for (auto _ : state) {
    auto lines = split_lines(text);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLinesGpuSample8x64)->Unit(benchmark::kMicrosecond);

// ---- Against the test sshd ----

// A remote server for the test sshd, with its ssh wrapper first on PATH
// and a fake nvidia-smi (8 GPUs, 64 processes of this very process's
// pid, so /proc is really read) in the remote PATH; removed at exit.
class RemoteSetup {
 public:
  static RemoteSetup* get() {
    static RemoteSetup instance;
    return instance.ready_ ? &instance : nullptr;
  }
  ~RemoteSetup() {
    if (!fake_.empty()) std::filesystem::remove(fake_);
  }
  const Server& server() const { return server_; }

 private:
  RemoteSetup() {
    const char* port = std::getenv("VANTOREL_TEST_SSH_PORT");
    const char* user = std::getenv("VANTOREL_TEST_SSH_USER");
    const char* key = std::getenv("VANTOREL_TEST_SSH_KEY");
    const char* wrapper = std::getenv("VANTOREL_TEST_SSH_WRAPPER_DIR");
    if (!port || !user || !key || !wrapper) return;
    std::string path = std::string(wrapper) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    server_.id = Uuid::random_v4();
    server_.kind = ServerKind::Remote;
    server_.hostname = "127.0.0.1";
    server_.port = static_cast<std::uint16_t>(std::atoi(port));
    server_.username = user;
    server_.ssh_key_path = key;

    std::string gpus, apps;
    for (int g = 0; g < 8; ++g) {
      gpus += std::to_string(g) + ", GPU-" + std::to_string(g) + ", NVIDIA H100 80GB HBM3, 40000, 81559, 50, 60, 300.5, 700.00\n";
      for (int p = 0; p < 8; ++p) apps += "GPU-" + std::to_string(g) + ", " + std::to_string(::getpid()) + ", VLLM::Worker, 4000\n";
    }
    fake_ = std::filesystem::path(wrapper).parent_path() / "remote-bin" / "nvidia-smi";
    std::ofstream(fake_) << "#!/bin/sh\ncase \"$*\" in *--query-gpu*) printf '%s' '" << gpus
                         << "' ;; *) printf '%s' '" << apps << "' ;; esac\n";
    std::filesystem::permissions(fake_, std::filesystem::perms::owner_all);
    ready_ = true;
  }

  bool ready_ = false;
  Server server_;
  std::filesystem::path fake_;
};

void BM_RemoteGpuSample(benchmark::State& state) {
  auto* remote = RemoteSetup::get();
  if (!remote) {
    state.SkipWithError("no test sshd (source ssh.env from tests/support/sshd.sh)");
    return;
  }
  Settings settings = Settings::defaults();
  settings.servers.push_back(remote->server());
  AppState app(std::filesystem::temp_directory_path(), std::move(settings),
               RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)));
  boost::asio::thread_pool pool(2);
  const std::string id = remote->server().id.to_string();
  size_t processes = 0;
  for (auto _ : state) {
    Outcome out =
        boost::asio::co_spawn(pool, run_named_command(app, "gpu_stats", Json{{"serverId", id}}), boost::asio::use_future)
            .get();
    if (!out.ok() || !out.value()["error"].is_null()) {
      state.SkipWithError(out.ok() ? out.value()["error"].get<std::string>().c_str() : out.error().c_str());
      break;
    }
    processes = out.value()["processes"].size();
  }
  pool.join();
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_RemoteGpuSample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_RemoteBareRun(benchmark::State& state) {
  auto* remote = RemoteSetup::get();
  if (!remote) {
    state.SkipWithError("no test sshd (source ssh.env from tests/support/sshd.sh)");
    return;
  }
  RunnerEnvironment env = RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux));
  boost::asio::thread_pool pool(2);
  for (auto _ : state) {
    RunResult run = boost::asio::co_spawn(pool, run_script(env, remote->server(), "true", std::chrono::seconds(20)),
                                          boost::asio::use_future)
                        .get();
    benchmark::DoNotOptimize(run);
  }
  pool.join();
}
BENCHMARK(BM_RemoteBareRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace vantorel

BENCHMARK_MAIN();
