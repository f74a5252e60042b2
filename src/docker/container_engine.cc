/*
 * Works out from the detection script's output whether a server runs Docker or Podman, and
 * rewrites Docker GPU values as Podman device options. The notice lines are removed first, then
 * the first non-blank line decides, and whatever does not begin with podman counts as Docker. GPU
 * values are parsed by read_gpu_request and become one shell-quoted option per device.
 */
#include "docker/container_engine.h"

#include <algorithm>

#include "docker/gpu_request.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

// Only a server with both commands reaches the last line, where the version text tells Docker from
// a docker command that forwards to Podman. With neither command, the first line answers docker.
const std::string_view kEngineDetectionScript =
    "command -v podman >/dev/null 2>&1 || { echo docker; exit 0; }\n"
    "command -v docker >/dev/null 2>&1 || { echo podman; exit 0; }\n"
    "docker --version";

std::string without_podman_notice(std::string_view output) {
  std::string kept;
  kept.reserve(output.size());
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    if (bare != kPodmanDockerNotice) {
      kept += line;
      if (end != std::string_view::npos) kept += '\n';
    }
    // Without this break an unterminated last line would loop forever: npos + 1 wraps to 0, so
    // nothing would be removed.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return kept;
}

ContainerEngine engine_from_answer(std::string_view output) {
  const std::string answer_text = without_podman_notice(output);
  for (std::string_view line : split_lines(answer_text)) {
    std::string_view answer = trim(line);
    if (answer.empty()) continue;
    return to_lower_ascii(answer.substr(0, 6)) == "podman" ? ContainerEngine::podman : ContainerEngine::docker;
  }
  return ContainerEngine::docker;
}

std::string_view engine_program(ContainerEngine engine) {
  return engine == ContainerEngine::podman ? "podman" : "docker";
}

namespace {

std::string device_option(std::string_view device) {
  return " --device " + shell_quote("nvidia.com/gpu=" + std::string(device));
}

}  // namespace

std::optional<std::string> podman_gpu_options(std::string_view gpus) {
  auto request = read_gpu_request(gpus);
  if (!request) return std::nullopt;
  std::string options;
  switch (request->kind) {
    case GpuRequest::Kind::none:
      break;
    case GpuRequest::Kind::all:
      options = device_option("all");
      break;
    case GpuRequest::Kind::count:
      // Counts outside 1 to 64 give null, so the caller can tell them from an empty value, which
      // succeeds with no options.
      if (request->count < 1 || request->count > 64) return std::nullopt;
      for (unsigned i = 0; i < request->count; ++i) options += device_option(std::to_string(i));
      break;
    case GpuRequest::Kind::devices:
      for (const auto& device : request->devices) options += device_option(device);
      break;
  }
  return options;
}

}  // namespace vantorel
