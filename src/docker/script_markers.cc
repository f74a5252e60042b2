/*
 * Finds marker lines in script output and removes them from text meant for the user. The search
 * and the filter both match whole lines and allow a carriage return at the end.
 */
#include "docker/script_markers.h"

#include <algorithm>

#include "util/text.h"

namespace vantorel {

namespace {

std::string_view without_carriage_return(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

bool is_marker(std::string_view line) {
  line = without_carriage_return(line);
  return std::find(kScriptMarkers.begin(), kScriptMarkers.end(), line) != kScriptMarkers.end();
}

}  // namespace

std::string marker_echo(std::string_view marker) { return "echo \"" + std::string(marker) + "\""; }

std::size_t find_marker_line(std::string_view text, std::string_view marker, std::size_t from) {
  if (marker.empty()) return std::string_view::npos;
  // A hit inside other text does not end the search; it resumes one character later.
  for (size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const size_t after = at + marker.size();
    // Looks at the character before the hit even when that lies before `from`, so a search begun
    // mid-line does not take the rest of that line for a whole one.
    const bool starts_line = at == 0 || text[at - 1] == '\n';
    const bool ends_line = after == text.size() || text[after] == '\n' ||
                           (text[after] == '\r' && (after + 1 == text.size() || text[after + 1] == '\n'));
    if (starts_line && ends_line) return at;
  }
  return std::string_view::npos;
}

bool has_marker_line(std::string_view text, std::string_view marker) {
  return find_marker_line(text, marker) != std::string_view::npos;
}

std::string text_for_user(std::string_view output) {
  std::string kept;
  std::string_view previous;
  bool any = false;
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (is_marker(line)) continue;
    if (any && without_carriage_return(line) == without_carriage_return(previous) && !trim(line).empty()) continue;
    if (any) kept += '\n';
    kept += line;
    // Only kept lines are remembered, so "a", marker, "a" still counts as a repeat. Blank lines
    // are exempt above, which preserves paragraph gaps.
    previous = line;
    any = true;
  }
  return std::string(trim(kept));
}

}  // namespace vantorel
