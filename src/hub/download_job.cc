#include "hub/download_job.h"

#include <algorithm>

#include "docker/script_markers.h"
#include "hub/hub_names.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::string_view kProbeMarker = "__DOWNLOAD_PROBE__";
constexpr std::string_view kProbeBodyMarker = "__HUB_BODY__";
constexpr std::string_view kProbeBodyEndMarker = "__HUB_BODY_END__";
constexpr std::string_view kStartedMarker = "__DOWNLOAD_STARTED__";
constexpr std::string_view kStatusMarker = "__DOWNLOADS__";
constexpr std::string_view kStatusEntryMarker = "__DOWNLOAD__";
constexpr std::string_view kStatusEndMarker = "__DOWNLOADS_END__";
constexpr std::string_view kCancelMarker = "__DOWNLOAD_CANCEL__";

// The hub, the token and the one way to ask the hub for anything. The token
// goes to curl on standard input ("-H @-") from printf, a shell builtin, so
// no process's arguments ever hold it. Loopback never goes through a proxy:
// curl would otherwise send a local mirror's requests to http_proxy.
constexpr std::string_view kHubAccess =
    "hub=${HF_ENDPOINT:-https://huggingface.co}; hub=${hub%/}\n"
    "tok=${HF_TOKEN:-}\n"
    "if [ -z \"$tok\" ] && [ -r \"$HOME/.cache/huggingface/token\" ]; then\n"
    "  IFS= read -r tok <\"$HOME/.cache/huggingface/token\" || :\n"
    "fi\n"
    "tok=${tok%\"$(printf '\\r')\"}\n"
    "np=localhost,127.0.0.1,::1${no_proxy:+,$no_proxy}${NO_PROXY:+,$NO_PROXY}\n"
    "hubget() {\n"
    "  if [ -n \"$tok\" ]; then\n"
    "    printf 'Authorization: Bearer %s\\n' \"$tok\" | curl -H @- --noproxy \"$np\" \"$@\"\n"
    "  else\n"
    "    curl --noproxy \"$np\" \"$@\" </dev/null\n"
    "  fi\n"
    "}\n";

// Whether the job of folder $1 runs: its state says so and its process is
// alive and still the job (a process id may be reused after a reboot).
constexpr std::string_view kAliveFunction =
    "alive() {\n"
    "  p=; IFS= read -r p 2>/dev/null <\"$1/state\"\n"
    "  [ \"$p\" = running ] || return 1\n"
    "  p=; IFS= read -r p 2>/dev/null <\"$1/pid\"\n"
    "  case $p in ''|*[!0-9]*) return 1 ;; esac\n"
    "  kill -0 \"$p\" 2>/dev/null || return 1\n"
    "  command -v ps >/dev/null 2>&1 || return 0\n"
    "  case $(ps -p \"$p\" -o args= 2>/dev/null) in *job.sh*) return 0 ;; esac\n"
    "  return 1\n"
    "}\n";

// The bytes of every file below $1 from the file sizes (wc -c reads no
// data of a regular file), never reading 16 GB to count them.
constexpr std::string_view kSumFunction =
    "sumfiles() {\n"
    "  [ -d \"$1\" ] || { echo 0; return; }\n"
    "  find \"$1\" -type f -exec wc -c {} + 2>/dev/null |\n"
    "    awk '{ if (NF == 2 && $2 == \"total\") next; s += $1 } END { printf \"%.0f\\n\", s }'\n"
    "}\n";

std::string target_prelude(const DownloadTarget& t) {
  return "d=" + t.directory_form + "; f=" + shell_quote(t.folder) + "; repo=" + shell_quote(t.repo) +
         "; rev=" + shell_quote(t.revision) + "\nj=\"$d/" + std::string(kDownloadsFolder) + "/$f\"\n";
}

std::vector<std::string_view> lines_after(std::string_view output, std::string_view marker, bool& found) {
  std::size_t at = find_marker_line(output, marker);
  found = at != std::string_view::npos;
  if (!found) return {};
  std::size_t start = output.find('\n', at);
  if (start == std::string_view::npos) return {};
  std::vector<std::string_view> lines = split_lines(output.substr(start + 1));
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

bool read_number(std::string_view text, std::uint64_t& out) {
  unsigned long long value = 0;
  if (!parse_unsigned(trim(text), ~0ull, value)) return false;
  out = value;
  return true;
}

}  // namespace

const std::string& download_job_script() {
  static const std::string script = std::string(
      "# A model download, detached from whoever started it. Its folder holds\n"
      "# all it knows; a run of it resumes what an earlier run left.\n"
      "j=$1; d=$2; f=${j##*/}\n"
      "cd \"$j\" || exit 1\n"
      "echo $$ >pid.new && mv -f pid.new pid\n"
      // A poll reads these files at any moment: each is replaced whole,
      // never truncated and then written.
      "put() { printf '%s\\n' \"$2\" >\"$j/$1.new\" && mv -f \"$j/$1.new\" \"$j/$1\"; }\n"
      "trap 'put state cancelled 2>/dev/null; exit 143' TERM INT\n"
      "fail() { put message \"$1\"; put state failed; exit 1; }\n") +
      std::string(kHubAccess) +
      "mkdir -p files || fail 'The job folder cannot be written.'\n"
      // OpenSSL's SHA-256 uses the CPU's SHA instructions, about twice as
      // fast as coreutils' here; either prints the digest first.
      "rm -f bad; hasher=\n"
      "if command -v openssl >/dev/null 2>&1 && openssl dgst -sha256 -r </dev/null >/dev/null 2>&1; then\n"
      "  hasher='openssl dgst -sha256 -r'\n"
      "elif command -v sha256sum >/dev/null 2>&1; then\n"
      "  hasher=sha256sum\n"
      "fi\n"
      "tab=$(printf '\\t')\n"
      "while IFS=$tab read -r size sha path name; do\n"
      "  t=\"files/$name\"\n"
      "  case $name in */*) mkdir -p \"${t%/*}\" || fail 'The job folder cannot be written.' ;; esac\n"
      "  [ -f \"$t\" ] || : >\"$t\" || fail 'The job folder cannot be written.'\n"
      // A run that adds bytes starts the count of failures again: a
      // connection that keeps dropping still gets the file in the end.
      // curl resumes only in a new run ("-C -"): its own retries would
      // start the file again from its first byte.
      "  tries=0; last=-1; err=\n"
      "  while :; do\n"
      "    have=$(wc -c <\"$t\"); have=$((have + 0))\n"
      "    [ \"$have\" -eq \"$size\" ] && break\n"
      "    if [ \"$have\" -gt \"$size\" ]; then\n"
      "      rm -f \"$t\"; fail \"The hub sent more bytes of $name than it lists.\"\n"
      "    fi\n"
      "    [ \"$have\" -gt \"$last\" ] && tries=0\n"
      "    last=$have; tries=$((tries + 1))\n"
      "    [ $tries -gt 5 ] && fail \"${err:-The hub sent $name incomplete.}\"\n"
      "    [ $tries -gt 1 ] && sleep $((tries - 1))\n"
      "    if hubget -fsSL --connect-timeout 20 --speed-limit 1 --speed-time 60 -C - -o \"$t\" \"$hub/$path\" 2>curl.err; then\n"
      "      err=\n"
      "    else\n"
      "      err=$(tail -n 1 curl.err); cat curl.err >>log\n"
      "    fi\n"
      "  done\n"
      // Checked beside the next file's transfer, not after it: hashing
      // 16 GB takes about as long as fetching it on a fast link.
      "  if [ \"$sha\" != - ] && [ -n \"$hasher\" ]; then\n"
      "    ( sum=$($hasher <\"$t\"); [ \"${sum%% *}\" = \"$sha\" ] || printf '%s\\n' \"$name\" >>bad ) &\n"
      "  fi\n"
      "done <manifest\n"
      "wait\n"
      "rm -f curl.err\n"
      "if [ -s bad ]; then\n"
      "  while IFS= read -r n; do rm -f \"files/$n\"; done <bad\n"
      // The first in the hub's order, whichever check ended first.
      "  while IFS=$tab read -r size sha path name; do\n"
      "    if grep -qxF -- \"$name\" bad; then rm -f bad; fail \"The file $name does not match its SHA-256 checksum on the hub.\"; fi\n"
      "  done <manifest\n"
      "fi\n"
      "if [ -e \"$d/$f\" ] || [ -L \"$d/$f\" ]; then fail \"A folder named $f already exists in the models directory.\"; fi\n"
      "mv files \"$d/$f\" || fail 'The files could not be moved into the models directory.'\n"
      "put state done\n";
  return script;
}

std::string download_probe_script(const DownloadTarget& t) {
  std::string s = target_prelude(t);
  s += marker_echo(kProbeMarker) + "\n";
  s += "command -v curl >/dev/null 2>&1 || { echo no-curl; exit 0; }\n";
  s += "if [ -e \"$d/$f\" ] || [ -L \"$d/$f\" ]; then echo folder-exists; exit 0; fi\n";
  s += kAliveFunction;
  s += "if alive \"$j\"; then echo running; exit 0; fi\n";
  s += kHubAccess;
  s += kSumFunction;
  s += "mkdir -p \"$d\" 2>/dev/null\n"
       "free=$(df -Pk \"$d\" 2>/dev/null | awk 'NR == 2 { print $4 }')\n"
       "present=0\n"
       "if [ \"$(cat \"$j/repo\" 2>/dev/null)\" = \"$repo\" ] && [ \"$(cat \"$j/revision\" 2>/dev/null)\" = \"$rev\" ]; then\n"
       "  present=$(sumfiles \"$j/files\")\n"
       "fi\n"
       "t=$(mktemp \"${TMPDIR:-/tmp}/vantorel-hub.XXXXXX\") || exit 1\n";
  s += "code=$(hubget -sS -L --connect-timeout 15 --max-time 40 -o \"$t\" -w '%{http_code}' \"$hub\"/api/models/" +
       shell_quote(t.repo + "/revision/" + revision_in_url(t.revision) + "?blobs=true") + " 2>\"$t.err\")\n";
  s += "rc=$?\n"
       "printf 'token %s\\nfree %s\\npresent %s\\ncurl %s\\nhttp %s\\n' \"${tok:+1}\" \"$free\" \"$present\" \"$rc\" \"$code\"\n"
       "printf 'error %s\\n' \"$(tail -n 1 \"$t.err\")\"\n";
  s += marker_echo(kProbeBodyMarker) + "\n";
  // The end is marked: the run's standard error follows standard output.
  s += "cat \"$t\"; echo; rm -f \"$t\" \"$t.err\"\n";
  s += marker_echo(kProbeBodyEndMarker) + "\n";
  return s;
}

DownloadProbe read_download_probe(std::string_view output) {
  DownloadProbe probe;
  std::size_t at = find_marker_line(output, kProbeMarker);
  if (at == std::string_view::npos) return probe;
  std::size_t line_end = output.find('\n', at);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : output.substr(line_end + 1);
  std::size_t body_at = find_marker_line(rest, kProbeBodyMarker);
  std::string_view head = body_at == std::string_view::npos ? rest : rest.substr(0, body_at);
  std::string_view first = trim(head.substr(0, head.find('\n')));
  if (first == "no-curl") {
    probe.finding = DownloadProbe::Finding::no_curl;
    return probe;
  }
  if (first == "folder-exists") {
    probe.finding = DownloadProbe::Finding::folder_exists;
    return probe;
  }
  if (first == "running") {
    probe.finding = DownloadProbe::Finding::running;
    return probe;
  }
  if (body_at == std::string_view::npos) return probe;
  bool have_curl = false;
  for (auto line : split_lines(head)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    std::uint64_t number = 0;
    if (key == "token") {
      probe.token = trim(value) == "1";
    } else if (key == "free") {
      if (read_number(value, number) && number <= (~0ull >> 10)) probe.free_bytes = number * 1024;
    } else if (key == "present") {
      if (read_number(value, number)) probe.present_bytes = number;
    } else if (key == "curl") {
      if (read_number(value, number) && number < 256) {
        probe.curl_exit = static_cast<int>(number);
        have_curl = true;
      }
    } else if (key == "http") {
      if (read_number(value, number) && number < 1000) probe.http_status = static_cast<int>(number);
    } else if (key == "error") {
      probe.curl_error = std::string(trim(value));
    }
  }
  if (!have_curl) return probe;
  std::size_t body_line_end = rest.find('\n', body_at);
  if (body_line_end == std::string_view::npos) return probe;
  std::string_view body = rest.substr(body_line_end + 1);
  // The last end line: the hub's answer is the hub's, and may hold anything.
  std::size_t end = std::string_view::npos;
  for (std::size_t at = find_marker_line(body, kProbeBodyEndMarker); at != std::string_view::npos;
       at = find_marker_line(body, kProbeBodyEndMarker, at + 1)) {
    end = at;
  }
  if (end == std::string_view::npos) return probe;
  probe.body = std::string(body.substr(0, end));
  probe.finding = DownloadProbe::Finding::fetched;
  return probe;
}

std::string download_start_script(const DownloadTarget& t, const std::vector<HubFile>& files) {
  std::uint64_t total = 0;
  std::string manifest;
  for (const auto& file : files) {
    total += file.size;
    manifest += std::to_string(file.size) + "\t" + file.sha256.value_or("-") + "\t" + t.repo + "/resolve/" +
                revision_in_url(t.revision) + "/" + file_name_in_url(file.name) + "\t" + file.name + "\n";
  }
  std::string s = target_prelude(t);
  s += "total=" + std::to_string(total) + "\n";
  s += kAliveFunction;
  s += "if alive \"$j\"; then echo running; exit 0; fi\n";
  // A folder holding another repository's or revision's files starts over.
  s += "mkdir -p \"$j\" || exit 1\n"
       "if [ \"$(cat \"$j/repo\" 2>/dev/null)\" != \"$repo\" ] || [ \"$(cat \"$j/revision\" 2>/dev/null)\" != \"$rev\" ]; then\n"
       "  rm -rf \"$j/files\"\n"
       "fi\n"
       "printf '%s\\n' \"$repo\" >\"$j/repo\" && printf '%s\\n' \"$rev\" >\"$j/revision\" &&\n"
       "  printf '%s\\n' \"$total\" >\"$j/total\" &&\n";
  s += "  printf '%s' " + shell_quote(manifest) + " >\"$j/manifest\" &&\n";
  s += "  printf '%s' " + shell_quote(download_job_script()) + " >\"$j/job.sh\" &&\n";
  s += "  : >\"$j/message\" && rm -f \"$j/pid\" && mkdir -p \"$j/files\" &&\n"
       "  echo running >\"$j/state.new\" && mv -f \"$j/state.new\" \"$j/state\" || exit 1\n"
       "j=$(cd \"$j\" && pwd) && d=$(cd \"$d\" && pwd) || exit 1\n"
       // Its own session, so neither this run's end (which ends this
       // script's process group) nor a dropped connection reaches it.
       "if command -v setsid >/dev/null 2>&1; then\n"
       "  setsid nohup sh \"$j/job.sh\" \"$j\" \"$d\" </dev/null >>\"$j/log\" 2>&1 &\n"
       "else\n"
       "  (set -m; nohup sh \"$j/job.sh\" \"$j\" \"$d\" </dev/null >>\"$j/log\" 2>&1 &)\n"
       "fi\n"
       // This run may end only once the job has left its process group.
       "i=0\n"
       "while [ ! -s \"$j/pid\" ] && [ $i -lt 1000 ]; do\n"
       "  sleep 0.01 2>/dev/null || { sleep 1; i=$((i + 99)); }; i=$((i + 1))\n"
       "done\n"
       "if [ -s \"$j/pid\" ]; then\n";
  s += "  " + marker_echo(kStartedMarker) + "\n";
  s += "else\n"
       "  echo 'The download job did not start.' >\"$j/message\"\n"
       "  echo failed >\"$j/state.new\" && mv -f \"$j/state.new\" \"$j/state\"; tail -n 5 \"$j/log\"\n"
       "fi\n";
  return s;
}

bool download_started(std::string_view output) { return has_marker_line(output, kStartedMarker); }

std::string download_status_script(std::string_view directory_form) {
  std::string s = "d=" + std::string(directory_form) + "; r=\"$d/" + std::string(kDownloadsFolder) + "\"\n";
  s += marker_echo(kStatusMarker) + "\n";
  s += kAliveFunction;
  s += kSumFunction;
  // Small files are read with the shell's own `read`: a process per file
  // and job would make the poll's cost grow with the number of jobs.
  s += "val() { v=; [ -f \"$1\" ] && IFS= read -r v <\"$1\"; :; }\n"
       "for j in \"$r\"/* \"$r\"/.[!.]* \"$r\"/..?*; do\n"
       "  [ -d \"$j\" ] && [ -f \"$j/state\" ] || continue\n"
       "  val \"$j/state\"; s=$v; b=\n"
       // No pid yet: the start script is still launching it.
       "  if [ \"$s\" = running ] && [ -s \"$j/pid\" ] && ! alive \"$j\"; then s=stopped; fi\n"
       "  [ \"$s\" = done ] || b=$(sumfiles \"$j/files\")\n"
       // A job that ended while it was looked at (its files moved, its
       // process gone) has said how by now.
       "  val \"$j/state\"; if [ \"$v\" != \"$s\" ] && [ \"$v\" != running ]; then s=$v; fi\n"
       // Its files are in the models directory and "done" is being written:
       // the folder exists, so the download is done.
       "  if [ \"$s\" = running ] && [ ! -d \"$j/files\" ] && [ -d \"$d/${j##*/}\" ]; then s=done; fi\n"
       "  val \"$j/total\"; total=$v\n"
       "  [ \"$s\" = done ] && b=$total\n"
       "  val \"$j/message\"; m=$v; val \"$j/repo\"; repo=$v; val \"$j/revision\"\n"
       "  printf '__DOWNLOAD__\\n%s\\n%s\\n%s\\n%s\\n%s\\n%s\\n%s\\n' \"${j##*/}\" \"$s\" \"$repo\" \"$v\" "
       "\"$total\" \"$b\" \"$m\"\n"
       "done\n";
  s += marker_echo(kStatusEndMarker) + "\n";
  return s;
}

std::optional<std::vector<DownloadEntry>> read_download_status(std::string_view output) {
  bool found = false;
  std::vector<std::string_view> lines = lines_after(output, kStatusMarker, found);
  if (!found) return std::nullopt;
  auto end = std::find(lines.begin(), lines.end(), kStatusEndMarker);
  if (end == lines.end()) return std::nullopt;
  std::vector<DownloadEntry> entries;
  for (auto it = lines.begin(); it != end; ++it) {
    if (*it != kStatusEntryMarker || end - it < 8) continue;
    DownloadEntry entry;
    entry.folder = std::string(it[1]);
    std::string state(it[2]);
    entry.repo = std::string(it[3]);
    entry.revision = std::string(it[4]);
    entry.message = std::string(trim(it[7]));
    bool numbers = read_number(it[5], entry.total_bytes) && read_number(it[6], entry.done_bytes);
    if (state == "stopped") {
      state = "failed";
      entry.message = "The download stopped before it finished.";
    }
    bool known = state == "running" || state == "failed" || state == "cancelled" || state == "done";
    if (!numbers || !known || entry.folder.empty() || !is_valid_repo_id(entry.repo) ||
        !is_valid_revision(entry.revision)) {
      continue;
    }
    entry.state = state;
    entry.message = utf8_lossy(entry.message);
    if (entry.state != "failed") entry.message.clear();
    entries.push_back(std::move(entry));
    it += 7;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const DownloadEntry& a, const DownloadEntry& b) {
    return to_lower_ascii(a.folder) < to_lower_ascii(b.folder);
  });
  return entries;
}

std::string cancel_download_script(std::string_view directory_form, std::string_view folder) {
  std::string s = "d=" + std::string(directory_form) + "; f=" + shell_quote(folder) +
                  "\nj=\"$d/" + std::string(kDownloadsFolder) + "/$f\"\n";
  s += marker_echo(kCancelMarker) + "\n";
  s += "[ -d \"$j\" ] || { echo not-found; exit 0; }\n";
  s += kAliveFunction;
  s += "if alive \"$j\"; then\n"
       "  p=$(cat \"$j/pid\")\n"
       "  kill -TERM -\"$p\" 2>/dev/null\n"
       "  i=0; while kill -0 -\"$p\" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n"
       "  kill -KILL -\"$p\" 2>/dev/null\n"
       "  i=0; while kill -0 -\"$p\" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n"
       "  r=cancelled\n"
       "else\n"
       "  r=removed\n"
       "fi\n"
       "rm -rf \"$j\" || exit 1\n"
       "echo \"$r\"\n";
  return s;
}

CancelResult read_cancel_result(std::string_view output) {
  bool found = false;
  std::vector<std::string_view> lines = lines_after(output, kCancelMarker, found);
  if (!found) return CancelResult::unreadable;
  for (auto line : lines) {
    line = trim(line);
    if (line == "cancelled") return CancelResult::cancelled;
    if (line == "removed") return CancelResult::removed;
    if (line == "not-found") return CancelResult::not_found;
  }
  return CancelResult::unreadable;
}

}  // namespace vantorel
