#include "docker/container_scripts.h"

#include <algorithm>
#include <array>

#include "docker/engine_script.h"
#include "docker/log_follow.h"
#include "platform/shared_facts.h"
#include "util/civil_time.h"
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
  return nullptr;
}

std::string container_action_script(const ContainerActionWords& words, std::string_view name,
                                    ContainerEngine engine) {
  return for_engine("@ENGINE@ ", engine) + std::string(words.docker_command) + " " + shell_quote(name);
}

std::uint32_t log_line_count(std::optional<std::uint32_t> tail) {
  if (!tail) return kLogTailLines;
  return std::clamp<std::uint32_t>(*tail, 10, 5000);
}

std::string container_logs_script(std::string_view name, std::uint32_t lines, ContainerEngine engine) {
  return for_engine("@ENGINE@ logs --tail ", engine) + std::to_string(lines) + " " + shell_quote(name) + " 2>&1";
}

std::string follow_logs_script(std::string_view name, const std::optional<LogCursor>& cursor, std::uint32_t tail,
                               ContainerEngine engine) {
  const bool podman = engine == ContainerEngine::podman;
  const std::string program(engine_program(engine));
  const std::string quoted = shell_quote(name);
  std::string script =
      "state=$(" + program + " container inspect --format '{{.Id}} {{.State.Running}}' " + quoted + ") || exit\n"
      "printf '" + std::string(kFollowContainerMark) + "%s\\n' \"$state\"\n";
  std::string logs = program + " logs --timestamps";
  std::string line_cap;
  if (cursor) {
    // A cursor of another container ends the poll here; the parser says why.
    script += "case \"$state\" in " + shell_quote(cursor->container_id + " ") + "*) ;; *) exit 0 ;; esac\n";
    // The lines already seen, one reply's worth, and one more that shows
    // where the next reply must start.
    std::uint64_t lines = cursor->seen + kMaxFollowLines + 1;
    if (!podman) {
      if (!cursor->since.empty()) logs += " --since " + shell_quote(cursor->since);
    } else if (auto seconds = epoch_seconds_of(cursor->since)) {
      // Podman's `logs --since` keeps only lines strictly after its time,
      // and through its service reads that time to the second only, while
      // it prints some timestamps to the second only. So the poll asks from
      // a second before the cursor and the reader drops the lines before the
      // cursor's time, which gives exactly Docker's inclusive "since". Those
      // lines may take up to one more reply's worth of the line cap.
      logs += " --since " + std::to_string(*seconds - 1);
      lines += kMaxFollowLines;
    }
    line_cap = " | head -n " + std::to_string(lines);
  } else {
    logs += " --tail " + std::to_string(tail);
  }
  script += "{ " + logs + " " + quoted + " 2>&1; printf '\\n" + std::string(kFollowEndMark) + "%s\\n' \"$?\"; }" +
            line_cap + " | head -c " + std::to_string(kMaxFollowBytes) + "\n";
  return script;
}

}  // namespace vantorel
