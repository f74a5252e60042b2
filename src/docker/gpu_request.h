// The GPUs setting (the value of an engine's `--gpus`) read once, for every
// side that needs it: Podman's device options and the GPU view's check of
// the GPUs a new container would get.
//
// Thread rules: pure functions, safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

/// What a GPUs setting asks for.
struct GpuRequest {
  enum class Kind { none, all, count, devices };
  Kind kind = Kind::none;
  unsigned count = 0;                ///< for `count`: the first this many GPUs
  std::vector<std::string> devices;  ///< for `devices`: indexes or UUIDs, in order

  friend bool operator==(const GpuRequest&, const GpuRequest&) = default;
};

/// Reads a setting, trimmed: empty is none; "all"; a count of up to three
/// digits; "device=" and a comma-separated list of indexes or UUIDs, the
/// whole value optionally inside double quotes. Nothing for any other
/// value.
std::optional<GpuRequest> read_gpu_request(std::string_view gpus);

/// Whether the request takes the GPU at `position` (0 for the lowest
/// index) with `index` and `uuid`. A request that could not be read takes
/// every GPU, so that a check of them misses none.
bool request_takes(const std::optional<GpuRequest>& request, std::size_t position, long long index,
                   const std::optional<std::string>& uuid);

}  // namespace vantorel
