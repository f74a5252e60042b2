/*
 * Checks how the sampling script's raw text becomes a GpuStats and then the JSON reply, by feeding
 * read_gpu_stats recorded files and short inline samples. The text is divided by marker lines such
 * as ===GPUS===, so the samples include markers that are absent, lack their exit line or turn up
 * inside a data row. Further tests cover what surrounds that path: finding a container id in
 * cgroup text, building the script for Docker or Podman, and the separate reader for a GPU that
 * shares the machine's memory. The tests work on text alone and need neither a GPU nor a container
 * engine.
 */
#include "gpu/gpu_sample.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// Outputs of the sampling script recorded on servers with 1, 2 and 8 GPUs,
// MIG, notes in place of figures, a driver/library mismatch, a missing tool,
// quoted names with CRLF line ends, exited processes and containers the
// engine no longer knows.
std::string recording(const std::string& name) {
  // Binary mode keeps the CRLF line ends of the recordings as they are on platforms whose text
  // mode would translate them.
  std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/tests/data/nvidia-smi/" + name, std::ios::binary);
  // ASSERT_TRUE cannot be used in a function that returns a value. A file that does not open is
  // reported by name here, and the caller then goes on with an empty string.
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 64 lowercase hex digits, the length and alphabet the cgroup tests below require of a container
// id.
const std::string kIdA = "3f1c9a0e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a39281706f5e4d3c2b1a0f9e8d7";

// Compares the whole serialized reply, so key order, number formatting (450, not 450.0) and the
// choice between null and 0 are pinned along with the values. A change to to_json that alters any
// of these needs new expected strings.
TEST(ReadGpuStats, RecordedSamples) {
  struct Case {
    const char* file;
    const char* json;  // the whole reply
  };
  // Rules the expected replies hold: a figure given as a note becomes null while its row stays, a
  // process that matches no listed GPU stays with a null gpuIndex, and a failed query gives two
  // empty lists plus the tool's own words after "GPU query failed: ". An empty process list with a
  // null error is a normal result, as in no-processes.txt.
  const std::vector<Case> cases = {
      {"one-gpu.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":"GPU-5e6f7a8b-1c2d-3e4f-5a6b-7c8d9e0f1a2b","name":"NVIDIA GeForce RTX 4090","memoryUsedMiB":21534,"memoryTotalMiB":24564,"utilizationPercent":97,"temperatureC":71,"powerW":402.18,"powerLimitW":450}],"processes":[{"gpuIndex":0,"pid":4242,"name":"/usr/bin/python3","memoryMiB":21120,"container":"qwen2-7b","model":"Qwen2-7B"}],"error":null})"},
      // GPUs come in index order; a process whose /proc entry was gone has no
      // container; an id the engine does not know has none either.
      {"two-gpus.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":"GPU-aaaaaaaa-0000-0000-0000-000000000000","name":"NVIDIA A100-SXM4-80GB","memoryUsedMiB":74321,"memoryTotalMiB":81920,"utilizationPercent":88,"temperatureC":63,"powerW":312.75,"powerLimitW":400},{"index":1,"uuid":"GPU-bbbbbbbb-0000-0000-0000-000000000001","name":"NVIDIA A100-SXM4-80GB","memoryUsedMiB":1024,"memoryTotalMiB":81920,"utilizationPercent":0,"temperatureC":34,"powerW":61.5,"powerLimitW":400}],"processes":[{"gpuIndex":0,"pid":3101,"name":"VLLM::EngineCore","memoryMiB":72000,"container":"llama-3-8b","model":"llama-3-8b"},{"gpuIndex":0,"pid":3377,"name":"python3","memoryMiB":1200,"container":null,"model":null},{"gpuIndex":1,"pid":3999,"name":"trainer","memoryMiB":512,"container":null,"model":null}],"error":null})"},
      {"mig.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":"GPU-cccccccc-0000-0000-0000-000000000000","name":"NVIDIA A100-SXM4-40GB","memoryUsedMiB":3840,"memoryTotalMiB":40960,"utilizationPercent":null,"temperatureC":41,"powerW":88.2,"powerLimitW":400}],"processes":[{"gpuIndex":0,"pid":5150,"name":"python3","memoryMiB":null,"container":null,"model":null},{"gpuIndex":null,"pid":5151,"name":"python3","memoryMiB":2048,"container":null,"model":null}],"error":null})"},
      {"na-fields.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":"GPU-eeeeeeee-0000-0000-0000-000000000000","name":"NVIDIA GB10","memoryUsedMiB":null,"memoryTotalMiB":null,"utilizationPercent":12,"temperatureC":45,"powerW":null,"powerLimitW":null}],"processes":[{"gpuIndex":0,"pid":6001,"name":"VLLM::EngineCore","memoryMiB":40960,"container":"gb10-llm","model":"Mistral-7B"}],"error":null})"},
      {"quoted-names-crlf.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":"GPU-12121212-0000-0000-0000-000000000000","name":"NVIDIA RTX 6000, Ada Generation","memoryUsedMiB":33562,"memoryTotalMiB":49140,"utilizationPercent":41,"temperatureC":55,"powerW":120.33,"powerLimitW":300}],"processes":[{"gpuIndex":0,"pid":7007,"name":"python3 -m vllm, serve","memoryMiB":33000,"container":null,"model":null}],"error":null})"},
      {"no-processes.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":"GPU-13131313-0000-0000-0000-000000000000","name":"NVIDIA L4","memoryUsedMiB":0,"memoryTotalMiB":23034,"utilizationPercent":0,"temperatureC":33,"powerW":16.24,"powerLimitW":72}],"processes":[],"error":null})"},
      {"driver-mismatch.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[],"processes":[],"error":"GPU query failed: Failed to initialize NVML: Driver/library version mismatch\nNVML library version: 550.54"})"},
      {"no-nvidia-smi.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[],"processes":[],"error":"GPU query failed: sh: 4: nvidia-smi: not found"})"},
      {"apps-query-fails.txt",
       R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[],"processes":[],"error":"GPU query failed: Unable to determine the device handle for gpu 0000:00:1E.0: Unknown Error"})"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining recordings run after a mismatch, and the file name tells which one
    // differed.
    EXPECT_EQ(to_json(read_gpu_stats(recording(c.file))).dump(), c.json) << c.file;
  }
}

// The recording holds eight processes per GPU in GPU order, so the expected values can be computed
// from the position alone.
TEST(ReadGpuStats, EightGpusAndSixtyFourProcessesAllMapped) {
  GpuStats stats = read_gpu_stats(recording("eight-gpus-64-processes.txt"));
  // These three checks are ASSERTs because the loop and the last line index into the vectors and
  // would read past the end of shorter ones.
  ASSERT_EQ(stats.error, std::nullopt);
  ASSERT_EQ(stats.gpus.size(), 8u);
  ASSERT_EQ(stats.processes.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    const auto& process = stats.processes[i];
    EXPECT_EQ(process.gpu_index, static_cast<long long>(i / 8));
    // For i = 13, i / 8 is 1 and i % 8 is 5, so the process belongs to GPU 1, has pid 10000 + 100
    // + 5 = 10105 and runs in container model-1.
    EXPECT_EQ(process.pid, static_cast<long long>(10000 + (i / 8) * 100 + i % 8));
    EXPECT_EQ(process.container, "model-" + std::to_string(i / 8));
    EXPECT_EQ(process.model, "model-" + std::to_string(i / 8));
  }
  // A look at the last row shows that the fractional figures of a long list are still read from
  // the right line.
  EXPECT_EQ(stats.gpus[7].power_w, 451.75);
}

// Input that lacks some of the script's markers must end in an error with the cause in it, never
// in a reply that looks like a machine without GPUs.
TEST(ReadGpuStats, UnreachedOrCutShort) {
  // The runner's own sentence: the server was never reached.
  EXPECT_EQ(to_json(read_gpu_stats("ssh: connect to host gpu.lab port 22: Connection refused")).dump(),
            R"({"sampledAt":null,"gpus":[],"processes":[],"error":"GPU query failed: ssh: connect to host gpu.lab port 22: Connection refused"})");
  // Reached, but the run ended inside the first query.
  GpuStats cut = read_gpu_stats("===TIME===\n2026-12-17T06:30:00Z\n===GPUS===\n0, GPU-1, X, 1");
  // The time section was complete before the cut, so it is kept even though the query after it
  // failed.
  EXPECT_EQ(cut.sampled_at, "2026-12-17T06:30:00Z");
  // The row "0, GPU-1, X, 1" stops early and no ===GPUS EXIT line follows, so it must not show up
  // as a GPU.
  EXPECT_TRUE(cut.gpus.empty());
  EXPECT_TRUE(cut.error && cut.error->starts_with("GPU query failed: "));
  // A successful run printing nothing readable is shown, not taken as "no GPUs".
  GpuStats odd = read_gpu_stats("===TIME===\nnot a time\n===GPUS===\nNo devices were found\n===GPUS EXIT 0===\n");
  // Text that is not a timestamp gives no time at all instead of being passed on.
  EXPECT_EQ(odd.sampled_at, std::nullopt);
  // The exit status is 0 here, so the error comes from the section's text not being a GPU row, not
  // from the status.
  EXPECT_EQ(odd.error, "GPU query failed: No devices were found");
  // A process name that looks like a marker moves no section.
  GpuStats named = read_gpu_stats(
      "===TIME===\n2026-12-17T06:30:00Z\n===GPUS===\n0, GPU-1, X, 1, 2, 3, 4, 5, 6\n===GPUS EXIT 0===\n===APPS===\n"
      "GPU-1, 7, ===CGROUPS===, 1\n===APPS EXIT 0===\n===CGROUPS===\n===END===\n");
  // The marker text sits in the middle of a row. Had it switched sections, the row would be lost,
  // and this ASSERT also guards the index on the next line.
  ASSERT_EQ(named.processes.size(), 1u);
  EXPECT_EQ(named.processes[0].name, "===CGROUPS===");
}

// An id counts only as exactly 64 lowercase hex digits in a place where the engine puts a
// container's own id.
TEST(ContainerIdFromCgroup, DockerAndPodmanForms) {
  const std::string id = kIdA;
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // The near misses each break one rule: id.substr(1) has 63 digits, 63 times 'a' plus "G" has the
  // right length but a character that is not hex, and libpod-conmon- holds a full id that belongs
  // to the monitor process. In the nested case the outer id is all 'b', so returning the first
  // match would be noticed.
  const std::vector<Case> cases = {
      {"12:memory:/docker/" + id + "\n1:name=systemd:/docker/" + id, id},               // v1
      {"0::/docker/" + id, id},                                                         // v2, cgroupfs driver
      {"0::/system.slice/docker-" + id + ".scope", id},                                 // v2, systemd driver
      {"0::/machine.slice/libpod-" + id + ".scope/container", id},                      // Podman
      {"9:pids:/libpod_parent/libpod-" + id, id},                                       // Podman, cgroupfs manager
      {"0::/machine.slice/libpod-conmon-" + id + ".scope", std::nullopt},               // Podman's monitor
      {"0::/docker/" + std::string(64, 'b') + "/docker/" + id, id},                     // nested: innermost
      {"0::/user.slice/user-1000.slice/session-2.scope", std::nullopt},
      {"0::/docker/" + id.substr(1), std::nullopt},                                     // too short
      {"0::/docker/" + std::string(63, 'a') + "G", std::nullopt},
      {"0::/system.slice/docker.service", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(container_id_from_cgroup(c.text), c.id) << c.text;
}

TEST(GpuStatsScript, PodmanInspectsWithDockersNameForm) {
  const std::string podman = gpu_stats_script(ContainerEngine::podman);
  // Docker's .Name starts with a slash and Podman's does not. The slash written into the format
  // makes both engines print the same form, so one reader serves both.
  EXPECT_NE(podman.find("podman inspect --format '{{.Id}}|/{{.Name}}|"), std::string::npos);
  // Any "docker" left in the Podman script would call the wrong engine, so the word must not occur
  // anywhere in it.
  EXPECT_EQ(podman.find("docker"), std::string::npos);
  EXPECT_EQ(gpu_stats_script(ContainerEngine::docker), kGpuStatsScript);
}

TEST(ReadUnifiedGpuStats, OneGpuWithTheMachinesMemory) {
  // The memory figure arrives in bytes: 68719476736 / 1048576 = 65536 MiB. Figures this source
  // does not supply stay null, and the process list is empty without that being an error.
  EXPECT_EQ(to_json(read_unified_gpu_stats("===TIME===\n2026-12-17T06:30:00Z\n===UNIFIED===\nGraphics/Displays:\n"
                                           "    Apple M2 Max:\n      Chipset Model: Apple M2 Max\n===MEM===\n"
                                           "68719476736\n"))
                .dump(),
            R"({"sampledAt":"2026-12-17T06:30:00Z","gpus":[{"index":0,"uuid":null,"name":"Apple M2 Max","memoryUsedMiB":null,"memoryTotalMiB":65536,"utilizationPercent":null,"temperatureC":null,"powerW":null,"powerLimitW":null}],"processes":[],"error":null})");
  // With its markers in place but nothing readable between them, the sample still yields one GPU,
  // with a general name and no memory total.
  GpuStats odd = read_unified_gpu_stats("===TIME===\n2026-12-17T06:30:00Z\n===UNIFIED===\nnothing\n===MEM===\nsysctl: unknown");
  ASSERT_EQ(odd.gpus.size(), 1u);
  EXPECT_EQ(odd.gpus[0].name, "Apple GPU");
  EXPECT_EQ(odd.gpus[0].memory_total_mib, std::nullopt);
  // Without any marker the script never ran, so the text itself is the error, as in
  // read_gpu_stats.
  EXPECT_EQ(to_json(read_unified_gpu_stats("Local command timed out")).dump(),
            R"({"sampledAt":null,"gpus":[],"processes":[],"error":"GPU query failed: Local command timed out"})");
}

}  // namespace
}  // namespace vantorel
