#include "docker/container_engine.h"

#include <algorithm>

#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A device index or UUID ("GPU-8f0e…", "MIG-…"): what nvidia-smi prints.
bool is_device_word(std::string_view item) {
  return !item.empty() && item.size() <= 128 && std::all_of(item.begin(), item.end(), [](char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '/';
  });
}

std::string device_option(std::string_view device) {
  return " --device " + shell_quote("nvidia.com/gpu=" + std::string(device));
}

}  // namespace

std::optional<std::string> podman_gpu_options(std::string_view gpus) {
  std::string_view value = trim(gpus);
  if (value.empty()) return std::string();
  if (value == "all") return device_option("all");
  if (std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    if (value.size() > 3) return std::nullopt;
    int count = std::stoi(std::string(value));
    if (count < 1 || count > 64) return std::nullopt;
    std::string options;
    for (int i = 0; i < count; ++i) options += device_option(std::to_string(i));
    return options;
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  constexpr std::string_view kDevices = "device=";
  if (!value.starts_with(kDevices)) return std::nullopt;
  value.remove_prefix(kDevices.size());
  std::string options;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    if (!is_device_word(item)) return std::nullopt;
    options += device_option(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return options;
}

}  // namespace vantorel
