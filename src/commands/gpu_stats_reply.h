// gpu_stats's reply, for every command that reads a GPU sample.
#pragma once

#include "gpu/gpu_sample.h"
#include "state/app_state.h"
#include "util/json.h"

namespace vantorel {

/// The sample's JSON form followed by `requestedGpuIndexes`: the GPUs a new
/// container would get by the stored GPUs setting.
Json gpu_stats_json(AppState& state, const GpuStats& stats);

}  // namespace vantorel
