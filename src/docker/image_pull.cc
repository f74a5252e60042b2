#include "docker/image_pull.h"

#include <cstdint>

#include "docker/container_listing.h"
#include "docker/engine_script.h"
#include "docker/script_markers.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::size_t kKeyNameLength = 80;

// The engine's output is read from the log only up to this line: layers
// are announced at its start, and a whole pull prints a few lines per layer.
constexpr const char* kLogLineCap = "20000";

// In place of the inspect's exit status while a pull of ours runs.
constexpr std::string_view kSkippedInspect = "pulling";

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Sets $f to the job's path stem; the folder exists afterwards or the
// script has ended with mkdir's message.
std::string job_path_lines(std::string_view image) {
  return "d=\"${XDG_CACHE_HOME:-$HOME/.cache}/vantorel/pulls\"\n"
         "f=\"$d/\"" + shell_quote(pull_job_key(image)) + "\n";
}

// A poll runs this while a pull goes on, so it starts as few programs as it
// can (each costs milliseconds): the pid is read by the shell itself.
// A job runs while it has no exit status and its process lives. The exit
// status is checked first: a finished job whose parent is gone may linger
// as a zombie that `kill -0` still finds. Where /proc is, the process must
// still be a pull: after a reboot its number may belong to anything.
constexpr const char* kRunningFunction =
    "running() {\n"
    "  [ -f \"$f.pid\" ] && [ ! -f \"$f.exit\" ] && read -r p <\"$f.pid\" && kill -0 \"$p\" 2>/dev/null &&\n"
    "    { [ ! -r \"/proc/$p/cmdline\" ] || tr '\\000' ' ' <\"/proc/$p/cmdline\" | grep -q ' pull '; }\n"
    "}\n";

std::string no_engine_line() {
  return "command -v @ENGINE@ >/dev/null 2>&1 || { " + marker_echo(kNoEngineMarker) + "; exit 0; }\n";
}

struct Line {
  std::string_view text;
  std::size_t next;
};

// The line starting at `pos` (without its line end) and where the next one
// starts.
Line line_at(std::string_view output, std::size_t pos) {
  std::size_t end = output.find('\n', pos);
  std::size_t next = end == std::string_view::npos ? output.size() : end + 1;
  if (end == std::string_view::npos) end = output.size();
  std::string_view text = output.substr(pos, end - pos);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return {text, next};
}

// The "|"-prefixed lines from `pos` on, unprefixed, up to the first line
// without the prefix; `pos` moves past them.
std::string text_block(std::string_view output, std::size_t& pos) {
  std::string text;
  while (pos < output.size()) {
    Line line = line_at(output, pos);
    if (!line.text.starts_with('|')) break;
    text += line.text.substr(1);
    text += '\n';
    pos = line.next;
  }
  return text;
}

// What the engine says when it does not have an image: Docker's "No such
// image" and Podman's "image not known". Docker says "no such image" of a
// name it cannot read too, and then adds why.
bool says_image_missing(std::string_view text) {
  if (contains(text, "invalid reference format")) return false;
  return contains(text, "No such image") || contains(text, "no such image") || contains(text, "image not known");
}

std::string unexpected_output(std::string_view output) {
  std::string text = text_for_user(output);
  return text.empty() ? "The server gave no answer about the image." : text;
}

}  // namespace

std::string pull_job_key(std::string_view image) {
  std::string key;
  for (char c : image.substr(0, kKeyNameLength)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    key += plain ? c : '_';
  }
  key += '-';
  const std::uint64_t hash = fnv1a(image);
  for (int shift = 60; shift >= 0; shift -= 4) key += "0123456789abcdef"[(hash >> shift) & 0xf];
  return key;
}

std::string image_status_script(std::string_view image, ContainerEngine engine) {
  const std::string quoted = shell_quote(image);
  std::string script = no_engine_line() + job_path_lines(image) + kRunningFunction;
  // A job that ends between the checks has written its status first.
  script +=
      "if [ ! -f \"$f.pid\" ]; then j=none\n"
      "elif running; then j=running\n"
      "elif [ -f \"$f.exit\" ]; then j=\"exit $(cat \"$f.exit\")\"\n"
      "else j=lost; fi\n";
  script += marker_echo(kImageInspectMarker) + "\n";
  // While our pull runs the engine is not asked: the image it fetches is
  // tagged only when it ends, and a poll without an engine call costs a
  // few milliseconds instead of a client's start-up.
  script += "if [ \"$j\" = running ]; then echo " + std::string(kSkippedInspect) + "\nelse\n";
  script += "out=$(@ENGINE@ image inspect --format '{{.Id}}' " + quoted + " 2>&1); s=$?\n";
  script += "echo \"$s\"\n";
  script += "[ \"$s\" = 0 ] || printf '%s\\n' \"$out\" | sed 's/^/|/'\nfi\n";
  script += marker_echo(kPullJobMarker) + "\n";
  script += "echo \"$j\"\n";
  script += "[ ! -f \"$f.log\" ] || sed -n '1," + std::string(kLogLineCap) + "s/^/|/p' \"$f.log\"\n";
  return for_engine(script, engine);
}

std::string pull_image_script(std::string_view image, ContainerEngine engine) {
  const std::string quoted = shell_quote(image);
  const std::string key = shell_quote(pull_job_key(image) + ".lock");
  std::string script = no_engine_line() + job_path_lines(image) + kRunningFunction;
  script += "mkdir -p \"$d\" || exit 1\n";
  script += "if running; then " + marker_echo(kPullJoinedMarker) + "; exit 0; fi\n";
  // Two starts at once: the one that makes the lock starts the job, the
  // other joins it. A lock left by a start that was killed is old after a
  // minute and cleared.
  script += "find \"$d\" -maxdepth 1 -name " + key + " -mmin +1 -exec rmdir {} \\; 2>/dev/null\n";
  script += "mkdir \"$f.lock\" 2>/dev/null || { " + marker_echo(kPullJoinedMarker) + "; exit 0; }\n";
  script += "trap 'rmdir \"$f.lock\" 2>/dev/null' EXIT\n";
  script += "if running; then " + marker_echo(kPullJoinedMarker) + "; exit 0; fi\n";
  script += "if @ENGINE@ image inspect --format '{{.Id}}' " + quoted + " >/dev/null 2>&1; then " +
            marker_echo(kImagePresentMarker) + "; exit 0; fi\n";
  script += "rm -f \"$f.exit\" \"$f.log\" \"$f.pid\"\n";
  // Its own session and no terminal, input or output of ours: the pull
  // survives this script, the SSH session's hang-up and the app. The job
  // writes its status to a new file and renames it, so a reader never sees
  // it half written.
  script +=
      "s=; command -v setsid >/dev/null 2>&1 && s=setsid\n"
      "nohup $s sh -c '\"$0\" pull \"$1\" >\"$2.log\" 2>&1; echo \"$?\" >\"$2.exit.new\"; "
      "mv -f \"$2.exit.new\" \"$2.exit\"' @ENGINE@ " + quoted + " \"$f\" </dev/null >/dev/null 2>&1 &\n"
      "echo \"$!\" >\"$f.pid\"\n";
  script += marker_echo(kPullStartedMarker) + "\n";
  // A name the engine refuses, or a tag the registry does not have, fails
  // within a moment: report it now rather than on the next status.
  script +=
      "i=0\n"
      "while [ $i -lt 5 ] && [ ! -f \"$f.exit\" ]; do sleep 0.2 2>/dev/null || sleep 1; i=$((i + 1)); done\n"
      "if [ -f \"$f.exit\" ] && [ \"$(cat \"$f.exit\")\" != 0 ]; then " + marker_echo(kPullFailedMarker) +
      "; sed 's/^/|/' \"$f.log\"; fi\n";
  return for_engine(script, engine);
}

std::variant<ImageStatus, std::string> parse_image_status_output(std::string_view output, std::string_view image) {
  const std::string cleaned = without_podman_notice(output);
  std::string_view text = cleaned;
  if (has_marker_line(text, kNoEngineMarker)) return std::string(kDockerNotAvailable);
  std::size_t at = find_marker_line(text, kImageInspectMarker);
  if (at == std::string_view::npos) return unexpected_output(text);
  std::size_t pos = line_at(text, at).next;
  Line status_line = line_at(text, pos);
  pos = status_line.next;
  std::string inspect_text = text_block(text, pos);
  Line job_marker = line_at(text, pos);
  if (job_marker.text != kPullJobMarker) return unexpected_output(text);
  Line job_line = line_at(text, job_marker.next);
  pos = job_line.next;
  std::string log = text_block(text, pos);

  ImageStatus status;
  status.present = trim(status_line.text) == "0";
  const bool asked = trim(status_line.text) != kSkippedInspect;
  if (asked && !status.present && !says_image_missing(inspect_text)) {
    std::string why = std::string(trim(inspect_text));
    return why.empty() ? unexpected_output(text) : why;
  }
  std::string_view job = trim(job_line.text);
  if (job == "none") return status;
  status.progress = read_pull_progress(log);
  status.pulling = job == "running";
  if (status.present || status.pulling || job == "exit 0") return status;
  status.message = pull_error_line(log);
  if (status.message.empty()) status.message = "The pull of " + std::string(image) + " stopped before it finished.";
  return status;
}

std::variant<PullStart, std::string> parse_pull_image_output(std::string_view raw, std::string_view image) {
  std::string cleaned = without_podman_notice(raw);
  std::string_view output = cleaned;
  if (has_marker_line(output, kNoEngineMarker)) return std::string(kDockerNotAvailable);
  if (has_marker_line(output, kImagePresentMarker)) return PullStart::present;
  if (has_marker_line(output, kPullJoinedMarker)) return PullStart::joined;
  if (!has_marker_line(output, kPullStartedMarker)) return unexpected_output(output);
  std::size_t at = find_marker_line(output, kPullFailedMarker);
  if (at == std::string_view::npos) return PullStart::started;
  std::size_t pos = line_at(output, at).next;
  std::string why = pull_error_line(text_block(output, pos));
  if (why.empty()) why = "The pull of " + std::string(image) + " stopped before it finished.";
  return why;
}

}  // namespace vantorel
