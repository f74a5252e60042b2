// The one-line engine scripts of the container actions and the log view.
// Names reaching these must already satisfy the container-name rule; they
// are shell-quoted here all the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "docker/container_engine.h"
#include "docker/log_follow.h"

namespace vantorel {

/// One row of the action table: the page's word, Docker's, the reply's.
struct ContainerActionWords {
  std::string_view action;
  std::string_view docker_command;
  std::string_view past_tense;
};

/// The row for `action` (exact, case-sensitive), or null.
const ContainerActionWords* find_container_action(std::string_view action);

/// "docker <command> '<name>'".
std::string container_action_script(const ContainerActionWords& words, std::string_view name,
                                    ContainerEngine engine = ContainerEngine::docker);

/// kLogTailLines when absent, otherwise clamped to 10..5000.
std::uint32_t log_line_count(std::optional<std::uint32_t> tail);

/// "docker logs --tail <n> '<name>' 2>&1".
std::string container_logs_script(std::string_view name, std::uint32_t lines,
                                  ContainerEngine engine = ContainerEngine::docker);

/// One poll of a followed log: the container's state line, then the last
/// `tail` lines when `cursor` is null, otherwise everything from the
/// cursor's time on, capped to the lines already seen plus one reply and to
/// kMaxFollowBytes, then the end mark with Docker's exit status.
/// Podman's poll gives the same output for the same log.
std::string follow_logs_script(std::string_view name, const std::optional<LogCursor>& cursor, std::uint32_t tail,
                               ContainerEngine engine = ContainerEngine::docker);

}  // namespace vantorel
