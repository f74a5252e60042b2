#include "docker/container_listing.h"

#include <algorithm>
#include <string>
#include <unordered_map>


#include <nlohmann/json.hpp>

#include "docker/engine_script.h"
#include "docker/inspect_template.h"
#include "docker/script_markers.h"
#include "util/text.h"

namespace vantorel {

namespace {

// Written once, for Docker; for_engine gives the Podman form. Podman's
// inspect refuses the whole batch when one container goes away while the
// script runs (a --rm container exiting, another client removing one), and
// the list would then come back empty, with nothing to say it is not: its
// form asks again one container at a time. Docker's script stays as it
// always was: its inspect prints every container it still finds.
std::string listing_script_template(ContainerEngine engine) {
  const std::string format = "--format '" + std::string(kInspectRecordTemplate) + "'";
  const std::string inspect = engine == ContainerEngine::podman ? inspect_each_present(format, "$ids")
                                                                 : "@ENGINE@ inspect " + format + " $ids";
  return "command -v @ENGINE@ >/dev/null 2>&1 || { " + marker_echo(kNoEngineMarker) + "; exit 3; }\n"
         "ids=$(@ENGINE@ ps -aq)\n"
         "if [ -n \"$ids\" ]; then " + inspect + "; fi\n" +
         marker_echo(kListingStatusMarker) + "\n"
         "@ENGINE@ ps -a --format '{{.Names}}|{{.Status}}'";
}

}  // namespace

const std::string kContainerListingScript = for_engine(listing_script_template(ContainerEngine::docker), ContainerEngine::docker);

std::string container_listing_script(ContainerEngine engine) {
  return for_engine(listing_script_template(engine), engine);
}

namespace {

constexpr std::string_view kServedNameOption = "--served-model-name";
constexpr std::string_view kServedNamePrefix = "--served-model-name=";

// Accepts exactly one flat JSON array whose elements are all strings. Any
// other shape (null, objects, numbers, nesting) is refused at the first
// event, so a hostile command field costs no more than one pass and can
// never build a deep tree.
class StringArrayReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit StringArrayReader(std::vector<std::string>& out) : out_(out) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool string(string_t& value) override {
    if (depth_ != 1) return false;
    out_.push_back(std::move(value));
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ == 1; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::string>& out_;
  int depth_ = 0;
};

// The container's command, or nothing when the field is not exactly a JSON
// array of strings (null, cut short by a "|" inside the command, garbage).
std::vector<std::string> command_arguments(std::string_view field) {
  std::string_view text = trim(field);
  std::vector<std::string> args;
  if (text.empty() || text.front() != '[') return args;
  StringArrayReader reader(args);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) args.clear();
  return args;
}

std::string_view strip_quotes_and_brackets(std::string_view token) {
  auto junk = [](char c) { return c == '"' || c == ']'; };
  while (!token.empty() && junk(token.front())) token.remove_prefix(1);
  while (!token.empty() && junk(token.back())) token.remove_suffix(1);
  return token;
}

// Calls `visit` with each white-space separated token of `text` until it
// returns true; reports whether it did.
template <class Visit>
bool for_each_token(std::string_view text, Visit&& visit) {
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    size_t here = pos;
    bool blank = is_unicode_white_space(next_code_point(text, pos));
    if (blank && start != std::string_view::npos) {
      if (visit(text.substr(start, here - start))) return true;
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  return start != std::string_view::npos && visit(text.substr(start));
}

std::optional<std::string> served_model_name(const std::vector<std::string>& args) {
  // Most commands never mention the option: skip the token walk for them.
  if (std::none_of(args.begin(), args.end(), [](const std::string& arg) { return contains(arg, kServedNameOption); })) {
    return std::nullopt;
  }
  bool take_next = false;
  std::optional<std::string> found;
  for (const auto& arg : args) {
    bool done = for_each_token(arg, [&](std::string_view token) {
      if (take_next) {
        found = std::string(strip_quotes_and_brackets(token));
        return true;
      }
      if (token == kServedNameOption) {
        take_next = true;
      } else if (token.starts_with(kServedNamePrefix)) {
        found = std::string(token.substr(kServedNamePrefix.size()));
        return true;
      }
      return false;
    });
    if (done) break;
  }
  return found;
}

std::vector<std::uint16_t> host_ports(std::string_view field) {
  std::vector<std::uint16_t> ports;
  for (std::string_view piece : split(field, ',')) {
    unsigned long long value = 0;
    if (parse_unsigned(trim(piece), 65535, value)) ports.push_back(static_cast<std::uint16_t>(value));
  }
  return ports;
}

// One inspect line, or nothing for shell noise, warnings and error text.
std::optional<ContainerInfo> parse_inspect_line(std::string_view line) {
  std::string_view fields[6];
  size_t count = 0;
  size_t start = 0;
  while (count < 6) {
    size_t at = line.find('|', start);
    if (at == std::string_view::npos) {
      fields[count++] = line.substr(start);
      break;
    }
    fields[count++] = line.substr(start, at - start);
    start = at + 1;
  }
  if (count < 6 || !fields[0].starts_with('/')) return std::nullopt;

  ContainerInfo info;
  std::string_view name = fields[0];
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  info.name = std::string(name);
  info.running = trim(fields[1]) == "true";
  info.image = std::string(fields[2]);
  info.host_ports = host_ports(fields[3]);
  info.mounts = parse_mounts(fields[4]);
  info.served_model_name = served_model_name(command_arguments(fields[5]));
  return info;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_mounts(std::string_view field) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view piece : split(field, ';')) {
    size_t at = piece.find('>');
    if (at == std::string_view::npos) continue;
    out.emplace_back(std::string(piece.substr(0, at)), std::string(piece.substr(at + 1)));
  }
  return out;
}

std::variant<std::vector<ContainerInfo>, std::string> parse_container_listing(std::string_view output) {
  if (has_marker_line(output, kNoEngineMarker)) return std::string(kDockerNotAvailable);

  std::string_view inspect = output;
  std::string_view status;
  if (size_t at = find_marker_line(output, kListingStatusMarker); at != std::string_view::npos) {
    inspect = output.substr(0, at);
    status = output.substr(at + kListingStatusMarker.size());
  }

  std::vector<ContainerInfo> containers;
  for (std::string_view line : split_lines(inspect)) {
    if (auto info = parse_inspect_line(line)) containers.push_back(std::move(*info));
  }

  // Status lines name containers; the first container of a name takes it.
  std::unordered_map<std::string_view, size_t> first_by_name;
  first_by_name.reserve(containers.size());
  for (size_t i = 0; i < containers.size(); ++i) first_by_name.try_emplace(containers[i].name, i);
  for (std::string_view line : split_lines(status)) {
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    auto found = first_by_name.find(trim(line.substr(0, bar)));
    if (found == first_by_name.end()) continue;
    containers[found->second].status = std::string(trim(line.substr(bar + 1)));
  }

  // Sort positions rather than the records themselves, then move each
  // record once.
  std::vector<size_t> order(containers.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (containers[a].running != containers[b].running) return containers[a].running;
    return containers[a].name < containers[b].name;
  });
  std::vector<ContainerInfo> sorted;
  sorted.reserve(containers.size());
  for (size_t i : order) sorted.push_back(std::move(containers[i]));
  return sorted;
}

Json to_json(const ContainerInfo& container) {
  Json ports = Json::array();
  for (auto port : container.host_ports) ports.push_back(port);
  Json mounts = Json::array();
  for (const auto& [source, destination] : container.mounts) mounts.push_back(Json::array({source, destination}));
  Json out = Json::object();
  out["name"] = container.name;
  out["running"] = container.running;
  out["status"] = container.status;
  out["image"] = container.image;
  out["hostPorts"] = std::move(ports);
  out["mounts"] = std::move(mounts);
  out["servedModelName"] = container.served_model_name ? Json(*container.served_model_name) : Json(nullptr);
  return out;
}

namespace {

// Whether the inspect section holds a line shaped like an inspect record
// (six or more fields) that the parser could not read: an engine that
// writes its records in another form (names without the leading "/") lists
// its containers in lines like these, and the list then misses them. Shell
// noise and warnings rarely have six fields, and a container created while
// the script ran shows up only in the status section, which is not a sign
// of a list that cannot be read.
bool has_unreadable_record(std::string_view output) {
  std::string_view inspect = output.substr(0, find_marker_line(output, kListingStatusMarker));
  for (std::string_view line : split_lines(inspect)) {
    if (std::count(line.begin(), line.end(), '|') >= 5 && !line.starts_with('/')) return true;
  }
  return false;
}

}  // namespace

ContainerListing read_container_listing(const RunResult& run) {
  ContainerListing listing;
  listing.text = text_for_user(run.output);
  listing.exited_nonzero = run.exit_status != 0;
  auto parsed = parse_container_listing(run.output);
  if (std::holds_alternative<std::string>(parsed)) {
    listing.state = ContainerListing::State::no_docker;
    return listing;
  }
  listing.containers = std::get<std::vector<ContainerInfo>>(std::move(parsed));
  const bool reached_status = has_marker_line(run.output, kListingStatusMarker);
  listing.state = run.exit_status == 0 || reached_status ? ContainerListing::State::listed
                                                         : ContainerListing::State::incomplete;
  listing.complete = listing.state == ContainerListing::State::listed && run.exit_status == 0 &&
                     !has_unreadable_record(run.output);
  return listing;
}

}  // namespace vantorel
