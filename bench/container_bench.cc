// The container inventory's cost: parsing a large listing against merely
// splitting it into lines, and the whole list_containers command on the
// local engine against the bare listing script in a login shell.
//
// The engine benchmarks need the test engine (tests/support/dockerd.sh):
//   bash tests/support/dockerd.sh start /tmp/bench-docker
//   source /tmp/bench-docker/docker.env
//   build/bench/container_bench
// Without VANTOREL_TEST_DOCKER_HOST they report an error and skip.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/commands.h"
#include "lib/dispatcher.h"
#include "util/shell_quote.h"
#include "docker/container_listing.h"
#include "util/text.h"

namespace vantorel {
namespace {

// What the listing script prints for `count` containers: a realistic mix
// of running and stopped model containers with ports, mounts and commands.
std::string generated_listing(int count) {
  std::string inspect;
  std::string status = "__STATUS__\n";
  for (int i = 0; i < count; ++i) {
    std::string name = "vllm-model-" + std::to_string(i);
    inspect += "/" + name + (i % 3 ? "|true|" : "|false|") + "vllm/vllm-openai:latest|" +
               std::to_string(8000 + i % 1000) + ",|/srv/models/Model-" + std::to_string(i) +
               ">/model;/srv/cache>/root/.cache/huggingface;|[\"--model\",\"/model\",\"--max-model-len\",\"8192\","
               "\"--gpu-memory-utilization\",\"0.9\",\"--served-model-name\",\"Model-" +
               std::to_string(i) + "\"]\n";
    status += name + (i % 3 ? "|Up 3 hours\n" : "|Exited (0) 2 days ago\n");
  }
  return inspect + status;
}

void BM_ParseListing10k(benchmark::State& state) {
  const std::string text = generated_listing(10000);
  for (auto _ : state) {
    auto parsed = parse_container_listing(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["containers/s"] = benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseListing10k)->Unit(benchmark::kMillisecond);

// The floor: touching every line once and nothing more.
void BM_SplitLines10k(benchmark::State& state) {
  const std::string text = generated_listing(10000);
  for (auto _ : state) {
    auto lines = split_lines(text);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitLines10k)->Unit(benchmark::kMillisecond);

// ---- Against the test engine ----

std::string shell_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int raw = ::pclose(pipe);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// 100 containers of the stand-in image, made once for all engine
// benchmarks and removed when the process exits.
class HundredContainers {
 public:
  static HundredContainers* get() {
    static HundredContainers instance;
    return instance.ready_ ? &instance : nullptr;
  }
  ~HundredContainers() {
    if (ready_) shell_output("docker ps -aq --filter name=" + prefix_ + " | xargs -r docker rm -f >/dev/null 2>&1");
  }

 private:
  HundredContainers() {
    const char* host = std::getenv("VANTOREL_TEST_DOCKER_HOST");
    const char* image = std::getenv("VANTOREL_TEST_IMAGE");
    if (!host || !image) return;
    // Local runs inherit DOCKER_HOST: the login shell's profile keeps it.
    ::setenv("DOCKER_HOST", host, 1);
    prefix_ = "vt-bench-" + std::to_string(::getpid()) + "-";
    int status = 0;
    shell_output("for i in $(seq 1 100); do docker create --name " + prefix_ + "$i -v /tmp:/model " +
                     shell_quote(image) + " --model /model --served-model-name m$i >/dev/null 2>&1 || exit 1; done",
                 &status);
    ready_ = status == 0;
  }

  bool ready_ = false;
  std::string prefix_;
};

void BM_ListContainersCommand(benchmark::State& state) {
  if (!HundredContainers::get()) {
    state.SkipWithError("no test Docker engine (source docker.env from tests/support/dockerd.sh)");
    return;
  }
  Settings settings = Settings::defaults();
  std::string id = settings.servers.front().id.to_string();
  AppState app(std::filesystem::temp_directory_path(), std::move(settings),
               RunnerEnvironment::for_this_host(HostProfile::for_os(HostOs::Linux)));
  boost::asio::thread_pool pool(2);
  size_t count = 0;
  for (auto _ : state) {
    Outcome out = boost::asio::co_spawn(pool, run_named_command(app, "list_containers", Json{{"serverId", id}}),
                                        boost::asio::use_future)
                      .get();
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    count = out.value().size();
  }
  pool.join();
  state.counters["containers"] = static_cast<double>(count);
}
BENCHMARK(BM_ListContainersCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareListingScript(benchmark::State& state) {
  if (!HundredContainers::get()) {
    state.SkipWithError("no test Docker engine (source docker.env from tests/support/dockerd.sh)");
    return;
  }
  const std::string command = "sh -lc " + shell_quote(kContainerListingScript) + " 2>&1";
  for (auto _ : state) {
    std::string out = shell_output(command);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareListingScript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace vantorel

BENCHMARK_MAIN();
