// A model of what one follow poll prints, built from a list of log lines the
// way Docker and the poll script would print them: the container's state
// line, Docker's `--since` filter (inclusive) or `--tail`, the line and byte
// caps, the end mark. Tests and the fuzz target check the parser against it
// where the real engine cannot be steered (repeated timestamps, floods).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "docker/log_follow.h"

namespace vantorel::testing {

struct ModelLogLine {
  std::string ts;  ///< Docker's form: nine fraction digits and "Z"
  std::string text;
};

struct ModelContainer {
  std::string id = std::string(64, 'a');
  bool running = true;
  std::vector<ModelLogLine> log;
};

/// The timestamp of second `second`, nanosecond `nano` of one fixed minute.
inline std::string model_timestamp(unsigned second, unsigned nano) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-02T03:04:%02u.%09uZ", second % 60, nano % 1000000000u);
  return text;
}

inline std::string model_poll_output(const ModelContainer& container, const std::optional<LogCursor>& cursor,
                                     std::uint32_t tail) {
  std::string out = std::string(kFollowContainerMark) + container.id + (container.running ? " true\n" : " false\n");
  if (cursor && cursor->container_id != container.id) return out;
  std::vector<const ModelLogLine*> shown;
  if (cursor) {
    for (const auto& line : container.log) {
      if (cursor->since.empty() || line.ts >= cursor->since) shown.push_back(&line);
    }
  } else {
    const size_t from = container.log.size() > tail ? container.log.size() - tail : 0;
    for (size_t i = from; i < container.log.size(); ++i) shown.push_back(&container.log[i]);
  }
  std::string body;
  std::uint64_t rows = 0;
  const std::uint64_t row_cap = cursor ? cursor->seen + kMaxFollowLines + 1 : UINT64_MAX;
  auto add_row = [&](const std::string& row) {
    if (rows >= row_cap) return;
    body += row;
    body += '\n';
    ++rows;
  };
  for (const auto* line : shown) add_row(line->ts + " " + line->text);
  add_row("");
  add_row(std::string(kFollowEndMark) + "0");
  if (body.size() > kMaxFollowBytes) body.resize(kMaxFollowBytes);
  return out + body;
}

}  // namespace vantorel::testing
