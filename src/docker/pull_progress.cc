/*
 * Works out from the text of a pull's log how many layers are named and finished, and which line
 * explains a failure. Both readers go through for_each_line, which strips line ends and also hands
 * on a last line that has no line feed yet. No state is kept between calls, so counts cover just
 * the text passed in.
 */
#include "docker/pull_progress.h"

#include <algorithm>
#include <set>

#include "util/text.h"

namespace vantorel {

namespace {

bool is_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

template <class Each>
void for_each_line(std::string_view output, Each each) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    each(line);
    pos = end + 1;
  }
}

// Docker's steps that leave a layer in place.
bool docker_layer_done(std::string_view step) { return step == "Pull complete" || step == "Already exists"; }

}  // namespace

PullProgress read_pull_progress(std::string_view output) {
  // Sets, because one layer appears on several lines. Each id put in `done` is also in `seen`,
  // which keeps the done count within the total.
  std::set<std::string, std::less<>> seen, done;
  bool podman_config = false;
  for_each_line(output, [&](std::string_view line) {
    // Docker: "<12 hex>: <step>".
    if (line.size() > 14 && line[12] == ':' && line[13] == ' ' && is_hex(line.substr(0, 12))) {
      std::string id(line.substr(0, 12));
      seen.insert(id);
      if (docker_layer_done(trim(line.substr(14)))) done.insert(id);
      return;
    }
    // Podman: "Copying blob <digest>[ done| skipped: already exists]".
    constexpr std::string_view kBlob = "Copying blob ";
    if (line.starts_with(kBlob)) {
      std::string_view rest = line.substr(kBlob.size());
      std::size_t space = rest.find(' ');
      // Without a blank, `space` is npos and substr takes the whole rest as the id.
      std::string id(rest.substr(0, space));
      if (id.empty()) return;
      seen.insert(id);
      if (space != std::string_view::npos) {
        std::string_view tail = trim(rest.substr(space));
        if (tail.starts_with("done") || tail.starts_with("skipped")) done.insert(id);
      }
      return;
    }
    // Podman stores the config once every layer is in place.
    if (line.starts_with("Copying config ")) podman_config = true;
  });
  PullProgress progress;
  if (seen.empty()) return progress;
  progress.layers_total = seen.size();
  // Podman may log no end for a layer, so the config line counts all named layers as done.
  progress.layers_done = podman_config ? seen.size() : done.size();
  return progress;
}

std::string pull_error_line(std::string_view output) {
  std::string_view last_error, last_line;
  for_each_line(output, [&](std::string_view line) {
    std::string_view trimmed = trim(line);
    if (trimmed.empty()) return;
    last_line = trimmed;
    if (trimmed.starts_with("Error") || trimmed.starts_with("error")) last_error = trimmed;
  });
  return std::string(last_error.empty() ? last_line : last_error);
}

}  // namespace vantorel
