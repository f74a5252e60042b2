// check_gpu and gpu_stats: each runs one script and hands its output to the
// reader in gpu/.
#include <algorithm>
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "commands/gpu_stats_reply.h"
#include "docker/engine_runs.h"
#include "docker/gpu_request.h"
#include "gpu/gpu_report.h"
#include "gpu/gpu_sample.h"

namespace vantorel {

namespace {

// The GPUs of the sample a new container would get by the stored GPUs
// setting, by index: the page's check of their free memory reads this
// field rather than reading the setting itself. Null when the setting
// takes every GPU (or no engine could read it, so none is left out).
Json requested_gpu_indexes(AppState& state, const GpuStats& stats) {
  auto request = read_gpu_request(state.settings.with([](const Settings& s) { return s.vllm.gpus; }));
  if (!request || request->kind == GpuRequest::Kind::all) return nullptr;
  std::vector<const GpuSample*> gpus;
  for (const auto& gpu : stats.gpus) gpus.push_back(&gpu);
  std::stable_sort(gpus.begin(), gpus.end(), [](const GpuSample* a, const GpuSample* b) { return a->index < b->index; });
  Json indexes = Json::array();
  for (std::size_t position = 0; position < gpus.size(); ++position) {
    if (request_takes(request, position, gpus[position]->index, gpus[position]->uuid)) {
      indexes.push_back(gpus[position]->index);
    }
  }
  return indexes;
}

}  // namespace

Json gpu_stats_json(AppState& state, const GpuStats& stats) {
  Json reply = to_json(stats);
  reply["requestedGpuIndexes"] = requested_gpu_indexes(state, stats);
  return reply;
}

namespace {

Outcome gpu_stats_reply(AppState& state, const GpuStats& stats) {
  return Outcome::success(gpu_stats_json(state, stats));
}

}  // namespace

Task<Outcome> check_gpu(AppState& state, Call call) {
  const std::chrono::seconds limit = state.limit(std::chrono::seconds(30));
  if (state.uses_mlx(call.server)) {
    RunResult run = co_await run_script(state.runner, call.server, std::string(kUnifiedMemoryScript), limit);
    co_return Outcome::success(to_json(read_unified_memory(run.output)));
  }
  RunResult run = co_await run_script(state.runner, call.server, std::string(kGpuQueryScript), limit);
  co_return Outcome::success(to_json(read_gpu_query(run.output)));
}

Task<Outcome> gpu_stats(AppState& state, Call call) {
  const std::chrono::seconds limit = state.limit(std::chrono::seconds(20));
  if (state.uses_mlx(call.server)) {
    RunResult run = co_await run_script(state.runner, call.server, std::string(kUnifiedGpuStatsScript), limit);
    co_return gpu_stats_reply(state, read_unified_gpu_stats(run.output));
  }
  RunResult run = co_await run_engine_script(state, call.server, gpu_stats_script, limit);
  co_return gpu_stats_reply(state, read_gpu_stats(run.output));
}

}  // namespace vantorel
