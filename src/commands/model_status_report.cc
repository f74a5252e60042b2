/*
 * Builds the shell script that reads one model folder's state from a server in a single run, and
 * turns what it prints into a status. The script prints the container listing first and then a
 * section of keyword lines, which the parser walks in the same order; a changed line therefore
 * needs a change on both sides. The parsed output is then judged: the container is chosen again
 * from the listing, compared with the one the server picked, and given a stage. Failures travel as
 * the string alternative of a variant, worded for the user.
 */
#include "commands/model_status_report.h"

#include <algorithm>

#include "commands/model_rules.h"
#include "commands/startup_diagnosis.h"
#include "util/shell_quote.h"
#include "util/text.h"

namespace vantorel {

namespace {

// This marker is not printed by kStatusSection but belongs to the listing part. The text between
// it and the section marker is shown to the user when the listing failed.
constexpr std::string_view kListingStatusMarker = "__STATUS__";
// The line feeds on both sides make this match a whole line, and leave the position after it at
// the start of the "listing" line.
constexpr std::string_view kSectionMarker = "\n__MODEL_STATUS__\n";
constexpr std::string_view kLogMarker = "__LOG__";
// The bare echo before this marker in the script supplies the leading line feed, even when the
// log's last line has none.
constexpr std::string_view kLogEndMarker = "\n__END_LOG__";
constexpr std::string_view kNoDockerMarker = "__NO_DOCKER__";

// Everything after the listing, which the listing script itself cannot
// print. The pick repeats start_model's choice on the server (running
// containers first, then by byte order of the name) so that the probe and
// the log read concern that one container; the caller checks that both
// sides chose the same. The log comes last and is closed by a marker,
// because a log may print anything.
constexpr std::string_view kStatusSection = R"SH(
echo "__MODEL_STATUS__"
echo "listing $listing_status"
echo "now $(date +%s)"
pick=
if [ -n "$ids" ]; then
  pick=$(docker inspect --format '{{.Name}}|{{.State.Running}}|{{.State.Status}}|{{.State.StartedAt}}|{{.State.ExitCode}}|{{range $p, $c := .HostConfig.PortBindings}}{{range $c}}{{.HostPort}},{{end}}{{end}}|{{range .Mounts}}{{if eq .Destination "/model"}}{{.Source}}{{end}}{{end}}' $ids 2>/dev/null |
    while IFS='|' read -r n r t a e p s; do
      while [ "${s%/}" != "$s" ]; do s=${s%/}; done
      [ -n "$s" ] && [ "${s##*/}" = "$m" ] || continue
      if [ "$r" = true ]; then k=0; else k=1; fi
      printf '%s|%s|%s|%s|%s|%s|%s\n' "$k" "${n#/}" "$r" "$t" "$a" "$e" "${p%%,*}"
    done | LC_ALL=C sort -t '|' -k1,1 -k2,2 | head -n 1)
fi
if [ -z "$pick" ]; then
  echo "pick -"
else
  printf 'pick %s\n' "$pick"
  IFS='|' read -r k n r t a e p <<EOF
$pick
EOF
  if [ "$r" = true ]; then
    u="http://127.0.0.1:$p/v1/models"
    case $p in
      ''|*[!0-9]*) echo "probe-no-port" ;;
      *) if command -v curl >/dev/null 2>&1; then
           printf 'probe %s\n' "$(curl -s --max-time 3 "$u" 2>/dev/null | tr '\r\n' '  ')"
         elif command -v wget >/dev/null 2>&1; then
           printf 'probe %s\n' "$(wget -q -T 3 -O - "$u" 2>/dev/null | tr '\r\n' '  ')"
         else
           echo "probe-no-client"
         fi ;;
    esac
  fi
  if [ "$t" != created ]; then
    echo "__LOG__"
    docker logs --tail 40 "$n" 2>&1 | tail -c 65536
    echo
    echo "__END_LOG__"
  fi
fi)SH";

std::string could_not_read(std::string_view model, std::string_view detail) {
  return "Could not read the status of " + std::string(model) + ": " + std::string(detail);
}

std::string not_understood(std::string_view model) {
  return could_not_read(model, "the server's answer was not in the expected form.");
}

// The line of `text` starting at `pos` (without its line feed); advances
// `pos` past it. Nothing at the end of the text.
std::optional<std::string_view> next_line(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  // After a last line without a line feed this is one past the size, which is why the test at the
  // top uses >=.
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Trimming first lets a caller leave the blank after a keyword in place, as the "now" line does.
// The bound of 2^62 keeps the cast and the negation within std::int64_t.
std::optional<std::int64_t> whole_number(std::string_view text) {
  text = trim(text);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  unsigned long long value = 0;
  if (!parse_unsigned(text, 1ULL << 62, value)) return std::nullopt;
  auto signed_value = static_cast<std::int64_t>(value);
  return negative ? -signed_value : signed_value;
}

// The fields are the script's k, n, r, t, a, e and p: sort key, name, running, state, start time,
// exit code and first host port. The port is counted but not kept, since the endpoint takes its
// port from the listing. An unreadable exit code leaves that value empty and does not refuse the
// line.
std::optional<PickedContainer> parse_pick(std::string_view fields_text) {
  auto fields = split(fields_text, '|');
  if (fields.size() != 7 || (fields[0] != "0" && fields[0] != "1") || fields[1].empty()) return std::nullopt;
  PickedContainer picked;
  picked.name = std::string(fields[1]);
  picked.running = fields[2] == "true";
  picked.docker_state = std::string(fields[3]);
  picked.started_at = std::string(fields[4]);
  picked.exit_code = whole_number(fields[5]);
  return picked;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted first: -1 gives (-1 -
  // 399) / 400 = -1, and the year of the era below is then 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since the first of March. April is month 1 here, so its first day gives (153 + 2) / 5 =
  // 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970, 1, 1 the year becomes 1969, with era 4, year of era 369
  // and day of era 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<unsigned> digits_at(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

// A missing value is written as null and its key stays, so the reply has the same keys at every
// stage.
Json to_json(const ModelStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  auto number_or_null = [](const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); };
  Json out = Json::object();
  out["stage"] = status.stage;
  out["container"] = text_or_null(status.container);
  out["endpoint"] = text_or_null(status.endpoint);
  out["upSeconds"] = number_or_null(status.up_seconds);
  out["exitCode"] = number_or_null(status.exit_code);
  out["diagnosis"] = text_or_null(status.diagnosis);
  out["logTail"] = status.log_tail;
  return out;
}

namespace {

// Podman's form of the status section: its own command, and the start time
// written in Docker's UTC form (Podman's default is Go's time text, in the
// server's zone).
std::string podman_status_section() {
  std::string section(kStatusSection);
  auto swap = [&](std::string_view from, std::string_view to) {
    // Each text to be replaced must stand in kStatusSection exactly as written here: for a text
    // that is not found, replace would throw std::out_of_range. Edit the two together.
    size_t at = section.find(from);
    section.replace(at, from.size(), to);
  };
  swap("pick=$(docker inspect", "pick=$(podman inspect");
  // The layout's double quotes sit inside the single-quoted --format argument, so the shell passes
  // them through. For UTC the layout ends in a bare Z, the one zone mark docker_time_seconds
  // accepts.
  swap("{{.State.StartedAt}}", "{{.State.StartedAt.UTC.Format \"2006-01-02T15:04:05.999999999Z07:00\"}}");
  swap("    docker logs --tail 40", "    podman logs --tail 40");
  return section;
}

}  // namespace

std::string model_status_script(std::string_view model, ContainerEngine engine) {
  // Standard error joins standard output from the start, so nothing the
  // server complains about lands after the log section. The listing's own
  // last command is `docker ps`: its status tells a listing that found
  // nothing from one that could not ask.
  const bool podman = engine == ContainerEngine::podman;
  // The exit status has to be stored directly after the listing, before another command replaces
  // it. The status section begins with a line feed, which ends the m= line, and it reads $ids as
  // the listing left it.
  return "exec 2>&1\n" + container_listing_script(engine) + "\nlisting_status=$?\nm=" + shell_quote(model) +
         (podman ? podman_status_section() : std::string(kStatusSection));
}


std::optional<std::int64_t> docker_time_seconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
  auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read up to index 18, so all these positions exist.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  // A second of 60 is let through because a leap second is written that way.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  // An offset such as +02:00 or trailing text yields nothing, and the status then goes without an
  // up time.
  if (text.substr(pos) != "Z") return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool models_answer_lists(std::string_view answer, std::string_view served_name) {
  // An empty, cut-off or non-JSON answer is discarded without an exception and counts as not
  // listing the model, which is usual while a server is still loading.
  Json reply = Json::parse(trim(answer), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return false;
  for (const auto& model : *data) {
    if (!model.is_object()) continue;
    auto id = model.find("id");
    if (id != model.end() && id->is_string() && id->get_ref<const std::string&>() == served_name) return true;
  }
  return false;
}

std::string last_lines(std::string_view text, std::size_t count) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (count == 0) return "";
  size_t start = text.size();
  // Walks back to the line feed before the wanted lines. For "a\nb\nc\n" and a count of 2 the
  // trailing feed is already gone; the second feed met is at index 1, so start stays at 2 and
  // "b\nc" is returned. A text with fewer lines is returned whole.
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

std::variant<StatusOutput, std::string> parse_model_status_output(std::string_view output, std::string_view model) {
  const size_t listing_marker = output.find(kListingStatusMarker);
  const size_t section = listing_marker == std::string_view::npos
                             ? std::string_view::npos
                             : output.find(kSectionMarker, listing_marker);
  // Without a section this is the whole output, so the Docker check below also works on a run that
  // ended early. It comes before the general error so that a server without Docker gets its own
  // message.
  const std::string_view listing = output.substr(0, section);
  if (contains(listing, kNoDockerMarker)) return std::string(kDockerNotAvailable);
  if (section == std::string_view::npos) {
    std::string_view said = trim(output);
    if (said.empty()) return could_not_read(model, "the server gave no answer.");
    // The cut is made by bytes and can split a UTF-8 character, so the piece goes through
    // utf8_lossy.
    if (said.size() > 500) return could_not_read(model, utf8_lossy(said.substr(0, 500)) + "…");
    return could_not_read(model, said);
  }

  size_t pos = section + kSectionMarker.size();
  auto line = next_line(output, pos);
  if (!line || !line->starts_with("listing ")) return not_understood(model);
  auto listing_status = whole_number(line->substr(8));
  if (!listing_status) return not_understood(model);
  if (*listing_status != 0) {
    // listing_marker is valid here, because a section is searched for just when that marker was
    // found.
    std::string_view docker_said = trim(listing.substr(listing_marker + kListingStatusMarker.size()));
    if (docker_said.empty() || docker_said.size() > 500) return not_understood(model);
    return could_not_read(model, docker_said);
  }
  // Read by the same rule as every other listing. Only a complete one can
  // show that no container serves the folder.
  ContainerListing read =
      read_container_listing(RunResult{std::string(listing), static_cast<std::int32_t>(*listing_status)});
  if (read.state == ContainerListing::State::no_docker) return std::string(kDockerNotAvailable);
  if (!read.complete) return not_understood(model);
  StatusOutput parsed;
  parsed.containers = std::move(read.containers);

  line = next_line(output, pos);
  if (!line || !line->starts_with("now")) return not_understood(model);
  // If date printed no number this stays empty, which costs the up time and not the whole status.
  parsed.server_now = whole_number(line->substr(3));

  line = next_line(output, pos);
  if (!line || !line->starts_with("pick ")) return not_understood(model);
  if (line->substr(5) == "-") return parsed;
  parsed.picked = parse_pick(line->substr(5));
  if (!parsed.picked) return not_understood(model);

  // The script probes under the same condition, so a probe line must follow for a running
  // container and for no other.
  if (parsed.picked->running) {
    line = next_line(output, pos);
    if (!line) return not_understood(model);
    if (*line == "probe-no-port") {
      parsed.probe = ProbeResult::NoPort;
    } else if (*line == "probe-no-client") {
      parsed.probe = ProbeResult::NoClient;
    } else if (line->starts_with("probe ")) {
      parsed.probe = ProbeResult::Answered;
      // The script turned line breaks into blanks, so the answer fits on one line. A failed
      // request leaves it empty and still counts as Answered; the check for the model's name then
      // fails.
      parsed.probe_answer = std::string(line->substr(6));
    } else {
      return not_understood(model);
    }
  }
  if (parsed.picked->docker_state != "created") {
    line = next_line(output, pos);
    if (!line || *line != kLogMarker) return not_understood(model);
    // The last end marker closes the log: the log itself may print one.
    size_t end = output.rfind(kLogEndMarker);
    // For an empty log the marker's line feed sits exactly at pos, so end == pos is valid. A
    // smaller end belongs to text before the log.
    if (end == std::string_view::npos || end < pos) return not_understood(model);
    parsed.log = std::string(output.substr(pos, end - pos));
  }
  return parsed;
}

std::variant<ModelStatus, std::string> model_status_from_output(const StatusOutput& output, std::string_view model,
                                                                std::string_view endpoint_host) {
  const std::string changed =
      "The containers of " + std::string(model) + " changed while they were read; the next check will tell.";
  const ContainerInfo* chosen = container_serving(output.containers, model);
  ModelStatus status;
  // No container on either side means absent. If just one side found one, or the names differ,
  // something changed between the listing and the inspect, and mixing the two would describe no
  // real container.
  if (!chosen) {
    if (output.picked) return changed;
    status.stage = "absent";
    return status;
  }
  if (!output.picked || output.picked->name != chosen->name) return changed;
  const PickedContainer& picked = *output.picked;
  status.container = chosen->name;

  if (!picked.running) {
    // A container that was created but not started has no exit to report, and the script prints no
    // log for it. Other states that are not running count as exited.
    if (picked.docker_state == "created") {
      status.stage = "created";
      return status;
    }
    status.stage = "exited";
    status.exit_code = picked.exit_code;
  } else {
    // Reported as an error, because without a client the stage could not move past "starting".
    if (output.probe == ProbeResult::NoClient) {
      return "Cannot tell whether " + std::string(model) + " is ready: the server has neither curl nor wget.";
    }
    if (!chosen->host_ports.empty()) status.endpoint = api_base(endpoint_host, chosen->host_ports.front());
    auto started = docker_time_seconds(picked.started_at);
    // Both times come from the server, so the clock of this computer plays no part. The script
    // reads its clock before it inspects, so a container started in between can give -1, which
    // becomes 0.
    if (started && output.server_now) status.up_seconds = std::max<std::int64_t>(0, *output.server_now - *started);
    // A container may serve the model under a name other than the folder's, and the API lists that
    // name.
    const std::string served = chosen->served_model_name.value_or(std::string(model));
    const bool ready = output.probe == ProbeResult::Answered && models_answer_lists(output.probe_answer, served);
    status.stage = ready ? "ready" : "starting";
    // A ready model needs no log; the exited and starting stages go on to the tail and the
    // diagnosis.
    if (ready) return status;
  }
  // The diagnosis sees the same shortened tail that the user gets, not the whole log the script
  // fetched.
  status.log_tail = last_lines(output.log.value_or(""), kStatusLogLines);
  status.diagnosis = diagnose_startup_failure(status.log_tail);
  return status;
}

}  // namespace vantorel
