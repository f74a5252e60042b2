// check_gpu and gpu_stats: each runs one script and hands its output to the
// reader in gpu/.
#include <chrono>
#include <string>

#include "commands/commands.h"
#include "docker/engine_runs.h"
#include "gpu/gpu_report.h"
#include "gpu/gpu_sample.h"

namespace vantorel {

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
    co_return Outcome::success(to_json(read_unified_gpu_stats(run.output)));
  }
  RunResult run = co_await run_engine_script(state, call.server, gpu_stats_script, limit);
  co_return Outcome::success(to_json(read_gpu_stats(run.output)));
}

}  // namespace vantorel
