/*
 * Turns the text a status script printed on the server into a model's stage, endpoint, uptime, log
 * tail and diagnosis. parse_model_status_output reads the text strictly in order (engine errors,
 * clock, container records, pick, probe, log) with one advancing position, and
 * model_status_from_output then chooses the container itself and checks that the script chose the
 * same. Both return either a result or a message for the user, and an answer that does not fit the
 * expected form becomes such a message instead of a guessed status. to_json gives the result its
 * outgoing form.
 */
#include "models/model_status_report.h"

#include <algorithm>

#include "docker/script_markers.h"
#include "models/model_rules.h"
#include "models/serving_choice.h"
#include "models/startup_diagnosis.h"
#include "util/civil_time.h"
#include "util/text.h"

namespace vantorel {

namespace {

constexpr std::string_view kNoLogMarker = "no-log";
// Counted in bytes, before the ellipsis is added.
constexpr std::size_t kLongestMessage = 500;

std::string could_not_read(std::string_view model, std::string_view detail) {
  return "Could not read the status of " + std::string(model) + ": " + std::string(detail);
}

std::string not_understood(std::string_view model) {
  return could_not_read(model, "the server's answer was not in the expected form.");
}

// The line of `text` starting at `pos` (without its line feed); advances
// `pos` past it. Nothing at the end of the text.
std::optional<std::string_view> next_line(std::string_view text, size_t& pos) {
  // The position can end up one past the size when the last line has no line feed, hence >=. A
  // final line feed does not produce an extra empty line: for "a\n" the second call finds nothing.
  if (pos >= text.size()) return std::nullopt;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  pos = end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  text = trim(text);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  unsigned long long value = 0;
  // The sign is taken off first because the parser reads unsigned digits. The limit of 2^62 keeps
  // both the cast and the negation within 64 signed bits.
  if (!parse_unsigned(text, 1ULL << 62, value)) return std::nullopt;
  auto signed_value = static_cast<std::int64_t>(value);
  return negative ? -signed_value : signed_value;
}

std::string could_not_read_saying(std::string_view model, std::string_view said) {
  // The view is pointed at this string on the next line, so the string has to live until the
  // function returns.
  const std::string shown = text_for_user(said);
  said = shown;
  // The cut may fall inside a multi-byte character, so the conversion to valid UTF-8 comes after
  // it.
  if (said.size() > kLongestMessage) return could_not_read(model, utf8_lossy(said.substr(0, kLongestMessage)) + "…");
  return could_not_read(model, utf8_lossy(said));
}

// One record line without its "R|": the state fields, then the listing's
// own record, then the /model source (which only the script reads).
struct Record {
  ContainerState state;
  std::string_view listing_line;
};

// Takes three fields from the front and cuts the last one off the back, since the listing part in
// between has bars of its own: "running|T|0|A|B|/m/Q" leaves "A|B". The listing line is a view
// into the input and must not outlive it. Too few bars fail the record, while an unreadable exit
// code is just left empty.
std::optional<Record> parse_record(std::string_view text) {
  std::string_view fields[3];
  for (auto& field : fields) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    field = text.substr(0, bar);
    text.remove_prefix(bar + 1);
  }
  Record record;
  record.state.docker_state = std::string(fields[0]);
  record.state.started_at = std::string(fields[1]);
  record.state.exit_code = whole_number(fields[2]);
  size_t last_bar = text.rfind('|');
  if (last_bar == std::string_view::npos) return std::nullopt;
  record.listing_line = text.substr(0, last_bar);
  return record;
}

}  // namespace

Json to_json(const ModelStatus& status) {
  // Absent values are written as null, so the reader finds the same keys in every answer.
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

std::optional<std::int64_t> docker_time_seconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z.
  auto seconds = epoch_seconds_of(text);
  if (!seconds) return std::nullopt;
  // 19 is the length of the part up to the seconds. With ".25Z" after it the position moves from
  // 19 to 22 and "Z" remains; a zone offset in its place is refused. The fraction is dropped, not
  // rounded.
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  if (text.substr(pos) != "Z") return std::nullopt;
  return seconds;
}

bool models_answer_lists(std::string_view answer, std::string_view served_name) {
  // Parsing without exceptions gives a discarded value for malformed text, so an error page or a
  // cut answer counts as "not listed".
  Json reply = Json::parse(trim(answer), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return false;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array()) return false;
  for (const auto& model : *data) {
    // An odd entry is passed over instead of ending the search, as a later one may still carry the
    // name.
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
  // Walks back until the count-th line feed and starts just after it. For "a\nb\nc\n" and 2, the
  // final feed is already stripped, the walk passes the one before "c", stops at the one before
  // "b" and returns "b\nc". With fewer lines it reaches 0 and returns the whole text.
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

std::variant<StatusOutput, std::string> parse_model_status_output(std::string_view output, std::string_view model) {
  const size_t section = find_marker_line(output, kModelStatusMarker);
  // Without the section marker this is the whole output. Engine markers are looked for in this
  // part alone, so the same words in a later log are not taken for an engine failure.
  const std::string_view before = output.substr(0, section);
  if (has_marker_line(before, kNoEngineMarker)) return std::string(kDockerNotAvailable);
  if (size_t failed = find_marker_line(before, kEngineFailedMarker); failed != std::string_view::npos) {
    // The engine's own complaint is what came before the marker.
    if (trim(before.substr(0, failed)).empty()) return not_understood(model);
    return could_not_read_saying(model, before.substr(0, failed));
  }
  if (section == std::string_view::npos) {
    if (trim(output).empty()) return could_not_read(model, "the server gave no answer.");
    return could_not_read_saying(model, output);
  }

  // Steps over the marker and its line feed; if nothing follows, the next read finds no line and
  // the answer is refused.
  size_t pos = section + kModelStatusMarker.size() + 1;
  StatusOutput parsed;
  auto line = next_line(output, pos);
  if (!line || !line->starts_with("now")) return not_understood(model);
  // A clock value that cannot be read is tolerated: it costs the uptime, not the status.
  parsed.server_now = whole_number(line->substr(3));

  // Records up to the pick; lines of any other shape are the engine's
  // warnings. Every record must read by the listing's rule, or the list
  // may miss the folder's container and proves no "absent".
  std::string listing_lines;
  std::size_t records = 0;
  for (line = next_line(output, pos); line && !line->starts_with("pick "); line = next_line(output, pos)) {
    if (!line->starts_with("R|")) continue;
    auto record = parse_record(line->substr(2));
    if (!record) return not_understood(model);
    // The name is the first field of the listing part. Leading slashes are removed so that the key
    // equals the name in the parsed listing, by which the states are looked up below.
    std::string_view name = record->listing_line.substr(0, record->listing_line.find('|'));
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // A repeated name is refused, because the states are keyed by name and one container's state
    // would stand for another.
    if (!parsed.states.emplace(std::string(name), std::move(record->state)).second) return not_understood(model);
    listing_lines.append(record->listing_line).push_back('\n');
    ++records;
  }
  if (!line) return not_understood(model);
  auto listed = parse_container_listing(listing_lines);
  if (auto* containers = std::get_if<std::vector<ContainerInfo>>(&listed)) parsed.containers = std::move(*containers);
  // If the listing parser fails or skips a record, the counts differ and the answer is refused.
  if (parsed.containers.size() != records) return not_understood(model);
  for (const auto& container : parsed.containers) {
    if (!parsed.states.count(container.name)) return not_understood(model);
  }

  std::string_view picked = line->substr(5);
  // "-" says the script found no container for the folder, so no probe or log lines are read.
  if (picked == "-") return parsed;
  if (!parsed.states.count(std::string(picked))) return not_understood(model);
  parsed.picked = std::string(picked);
  const ContainerInfo& pick =
      *std::find_if(parsed.containers.begin(), parsed.containers.end(),
                    [&](const ContainerInfo& container) { return container.name == picked; });

  // A probe line is expected for a running container alone; for a stopped one the next line
  // already belongs to the log part.
  if (pick.running) {
    line = next_line(output, pos);
    if (!line) return not_understood(model);
    if (*line == "probe-no-port") {
      parsed.probe = ProbeResult::NoPort;
    } else if (*line == "probe-no-client") {
      parsed.probe = ProbeResult::NoClient;
    } else if (line->starts_with("probe ")) {
      parsed.probe = ProbeResult::Answered;
      parsed.probe_answer = std::string(line->substr(6));
    } else {
      return not_understood(model);
    }
  }
  line = next_line(output, pos);
  // A missing line equals neither marker, so output that breaks off here ends in the refusal
  // below.
  if (line == kNoLogMarker) return parsed;
  if (line != kLogStartMarker) return not_understood(model);
  // The last end marker closes the log: the log itself may print one.
  size_t end = output.rfind("\n" + std::string(kLogEndMarker));
  if (end == std::string_view::npos || end < pos) return not_understood(model);
  parsed.log = std::string(output.substr(pos, end - pos));
  return parsed;
}

std::variant<ModelStatus, std::string> model_status_from_output(const StatusOutput& output, std::string_view model,
                                                                std::string_view endpoint_host) {
  // Both sides read the same records, so a different pick means the script
  // read them otherwise (a name or path it cannot split): no guess.
  const ContainerInfo* chosen = container_serving(output.containers, model);
  ModelStatus status;
  if (!chosen) {
    // The script picked a container although none serves the folder by the rule used here, so
    // "absent" would be unproven.
    if (output.picked) return not_understood(model);
    status.stage = "absent";
    return status;
  }
  // An empty pick also compares unequal, which covers a container that was found here and missed
  // by the script.
  if (output.picked != chosen->name) return not_understood(model);
  auto state = output.states.find(chosen->name);
  if (state == output.states.end()) return not_understood(model);
  const ContainerState& picked = state->second;
  status.container = chosen->name;

  if (!chosen->running) {
    // A container that was created but not started has no run to report, so it returns before exit
    // code, log and diagnosis.
    if (picked.docker_state == "created") {
      status.stage = "created";
      return status;
    }
    status.stage = "exited";
    status.exit_code = picked.exit_code;
  } else {
    // Without a client the probe says nothing about readiness, and "starting" could then be shown
    // forever. A missing port is different: it goes on and is reported as starting.
    if (output.probe == ProbeResult::NoClient) {
      return "Cannot tell whether " + std::string(model) + " is ready: the server has neither curl nor wget.";
    }
    if (!chosen->host_ports.empty()) status.endpoint = api_base(endpoint_host, chosen->host_ports.front());
    auto started = docker_time_seconds(picked.started_at);
    // Clamped because the two times may disagree: a start at 103 with the clock at 100 gives 0,
    // not -3. If either is unknown the uptime stays empty.
    if (started && output.server_now) status.up_seconds = std::max<std::int64_t>(0, *output.server_now - *started);
    // The name the container announces wins over the folder name, since the server's model list
    // shows the announced one.
    const std::string served = chosen->served_model_name.value_or(std::string(model));
    const bool ready = output.probe == ProbeResult::Answered && models_answer_lists(output.probe_answer, served);
    status.stage = ready ? "ready" : "starting";
    // A ready model returns without log tail or diagnosis, so an old error line in its log is not
    // presented as a failure.
    if (ready) return status;
  }
  // Without a log when the script took the answer for ready (it lists the
  // folder's name) but the container serves another name.
  status.log_tail = last_lines(output.log.value_or(""), kStatusLogLines);
  // The diagnosis reads its own cut of the log, separate from the tail shown to the user. A
  // missing log becomes empty text in both.
  status.diagnosis = diagnose_startup_failure(last_lines(output.log.value_or(""), kStatusDiagnosisLines));
  return status;
}

}  // namespace vantorel
