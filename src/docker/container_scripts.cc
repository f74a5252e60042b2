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

// Drops the log lines stamped before the cursor's time `c` (UTC, as the
// cursor holds it) and passes every other line through untouched. Podman
// prints times in its own zone, with an offset, and with the fraction's
// trailing zeros left out, so each stamp is brought to seconds and
// nanoseconds first (days counted from a fixed origin, the same for both).
constexpr const char* kBeforeCursorFilter = R"AWK(function secs(t,   y, m, d, r, f, o, s) {
  y = substr(t, 1, 4) + 0; m = substr(t, 6, 2) + 0; d = substr(t, 9, 2) + 0
  if (m <= 2) { y -= 1; m += 12 }
  s = (365 * y + int(y / 4) - int(y / 100) + int(y / 400) + int((153 * (m - 3) + 2) / 5) + d) * 86400
  s += substr(t, 12, 2) * 3600 + substr(t, 15, 2) * 60 + substr(t, 18, 2)
  r = substr(t, 20); f = ""
  if (substr(r, 1, 1) == ".") { f = substr(r, 2); sub(/[^0-9].*/, "", f); r = substr(r, length(f) + 2) }
  if (r ~ /^[+-][0-9][0-9]:[0-9][0-9]$/) {
    o = substr(r, 2, 2) * 3600 + substr(r, 5, 2) * 60
    if (substr(r, 1, 1) == "+") s -= o; else s += o
  } else if (r != "Z" || length(f) > 9) return -1
  nanos = substr(f "000000000", 1, 9) + 0
  return s
}
BEGIN { cs = secs(c); cn = nanos }
$1 ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]/ {
  s = secs($1)
  if (s >= 0 && (s < cs || (s == cs && nanos < cn))) next
}
{ print })AWK";

std::string follow_logs_script(std::string_view name, const std::optional<LogCursor>& cursor, std::uint32_t tail,
                               ContainerEngine engine) {
  const bool podman = engine == ContainerEngine::podman;
  const std::string program(engine_program(engine));
  const std::string quoted = shell_quote(name);
  std::string script =
      "state=$(" + program + " container inspect --format '{{.Id}} {{.State.Running}}' " + quoted + ") || exit\n"
      "printf '" + std::string(kFollowContainerMark) + "%s\\n' \"$state\"\n";
  std::string logs = program + " logs --timestamps";
  std::string line_cap, before_cursor;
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
      // a second before the cursor and drops the lines before the cursor's
      // time on the server, which gives exactly Docker's inclusive "since".
      // Dropped there, before the line cap: a busy second before the cursor
      // must not fill the cap and hold the cursor where it is.
      logs += " --since " + std::to_string(*seconds - 1);
      before_cursor = " | awk -v c=" + shell_quote(cursor->since) + " " + shell_quote(kBeforeCursorFilter);
    }
    line_cap = " | head -n " + std::to_string(lines);
  } else {
    logs += " --tail " + std::to_string(tail);
  }
  script += "{ " + logs + " " + quoted + " 2>&1; printf '\\n" + std::string(kFollowEndMark) + "%s\\n' \"$?\"; }" +
            before_cursor + line_cap + " | head -c " + std::to_string(kMaxFollowBytes) + "\n";
  return script;
}

}  // namespace vantorel
