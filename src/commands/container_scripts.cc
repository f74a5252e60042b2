/*
 * Builds the docker command lines for container actions and logs. A caller first looks its action
 * up in the fixed table and passes the row on, so the docker verb comes from the table and the
 * container name goes in shell-quoted.
 */
#include "commands/container_scripts.h"

#include <algorithm>
#include <array>

#include "platform/shared_facts.h"
#include "util/shell_quote.h"

namespace vantorel {

namespace {
// Removal is a plain "rm": Docker itself refuses a running container.
constexpr std::array<ContainerActionWords, 4> kActions = {{
    {"start", "start", "Started"},
    {"stop", "stop", "Stopped"},
    {"restart", "restart", "Restarted"},
    {"remove", "rm", "Removed"},
}};
}  // namespace

const ContainerActionWords* find_container_action(std::string_view action) {
  for (const auto& words : kActions) {
    if (words.action == action) return &words;
  }
  // Null means the action is unknown; a found row is static and not the caller's to free.
  return nullptr;
}

std::string container_action_script(const ContainerActionWords& words, std::string_view name) {
  return "docker " + std::string(words.docker_command) + " " + shell_quote(name);
}

// A missing tail gives kLogTailLines unclamped, while 3 becomes 10 and 9000 becomes 5000.
std::uint32_t log_line_count(std::optional<std::uint32_t> tail) {
  if (!tail) return kLogTailLines;
  return std::clamp<std::uint32_t>(*tail, 10, 5000);
}

// The container's stderr arrives on docker's stderr, so 2>&1 keeps those lines in the log.
std::string container_logs_script(std::string_view name, std::uint32_t lines) {
  return "docker logs --tail " + std::to_string(lines) + " " + shell_quote(name) + " 2>&1";
}

}  // namespace vantorel
