// The GPU view's live figures: every GPU and every compute process of a
// server from one script run of two nvidia-smi CSV queries, each process
// traced through /proc/<pid>/cgroup to the Docker container that holds it
// and from there to the model folder that container serves.
//
// Thread rules: pure functions of the script output, safe anywhere; the
// gpu_stats command (gpu_stats.cc) runs the scripts on the worker pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/container_engine.h"
#include "util/json.h"

namespace vantorel {

/// One GPU as nvidia-smi reports it; nothing where the tool printed a note
/// such as "[N/A]" instead of a figure.
struct GpuSample {
  long long index = 0;
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  std::optional<double> memory_used_mib;
  std::optional<double> memory_total_mib;
  std::optional<double> utilization_percent;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  std::optional<double> power_limit_w;

  friend bool operator==(const GpuSample&, const GpuSample&) = default;
};

/// One compute process on a GPU, with the container and folder behind it.
struct GpuProcessSample {
  std::optional<long long> gpu_index;  ///< nothing when its GPU uuid is not listed (MIG)
  std::optional<long long> pid;
  std::string name;
  std::optional<double> memory_mib;
  std::optional<std::string> container;
  std::optional<std::string> model;

  friend bool operator==(const GpuProcessSample&, const GpuProcessSample&) = default;
};

/// The reply of gpu_stats.
struct GpuStats {
  std::optional<std::string> sampled_at;  ///< server's UTC time; nothing when not reached
  std::vector<GpuSample> gpus;            ///< in index order
  std::vector<GpuProcessSample> processes;  ///< in nvidia-smi's order
  std::optional<std::string> error;

  friend bool operator==(const GpuStats&, const GpuStats&) = default;
};

/// {"sampledAt", "gpus", "processes", "error"} in that order; whole figures
/// as JSON integers.
Json to_json(const GpuStats& stats);

/// Both queries, the server's time, the cgroups of the listed processes
/// and an inspect of the containers named there.
extern const std::string kGpuStatsScript;

/// kGpuStatsScript for Docker; for Podman the same with Podman's inspect.
std::string gpu_stats_script(ContainerEngine engine);

/// The server's time followed by the unified-memory description script.
extern const std::string_view kUnifiedGpuStatsScript;

/// Reads kGpuStatsScript's output; never fails (failures become `error`).
GpuStats read_gpu_stats(std::string_view output);

/// Reads kUnifiedGpuStatsScript's output: one GPU named after the chipset
/// with the machine's memory as its total.
GpuStats read_unified_gpu_stats(std::string_view output);

/// The id of the Docker (or Podman) container whose cgroup path appears in
/// a /proc/<pid>/cgroup text: "/docker/<id>" (cgroup v1 and the cgroupfs
/// driver on v2), "docker-<id>.scope" (systemd driver) or
/// "libpod-<id>.scope"; the innermost when nested. Nothing otherwise.
std::optional<std::string> container_id_from_cgroup(std::string_view cgroup_text);

}  // namespace vantorel
