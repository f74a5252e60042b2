/*
 * Builds the shell scripts that sample a server's GPUs and turns their output into GpuStats and
 * then JSON. read_gpu_stats walks the marker lines in the order the script prints them, starting
 * each search at an earlier marker, and a missing time, GPU or process section or a nonzero exit
 * status ends in an error reply without figures. Processes are then joined to the rest: GPU uuid
 * to index, and pid to cgroup text to container id to container name and model folder. A gap in
 * that second part just leaves fields empty. The unified-memory reader follows a shorter path that
 * yields one GPU and no processes.
 */
#include "gpu/gpu_sample.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "gpu/gpu_report.h"
#include "models/serving_choice.h"
#include "gpu/smi_csv.h"
#include "docker/container_listing.h"
#include "docker/engine_script.h"
#include "docker/inspect_template.h"
#include "util/text.h"

namespace vantorel {

// Each query's output is captured first and printed with its exit status
// on a line of its own, so a marker can never be glued to the tool's last
// line. Only digits from the pid column reach /proc paths; `set -f` keeps
// the unquoted word lists from globbing. Container ids are hex by the
// pattern that picks them, so inspect gets nothing a server could shape.
namespace {

// Written once, for Docker; for_engine gives the Podman form.
constexpr std::string_view kGpuStatsScriptTemplate =
    "set -f\n"
    "echo \"===TIME===\"\n"
    "date -u +%Y-%m-%dT%H:%M:%SZ\n"
    "gpus=$(nvidia-smi --query-gpu=index,uuid,name,memory.used,memory.total,utilization.gpu,temperature.gpu,"
    "power.draw,power.limit --format=csv,noheader,nounits 2>&1)\n"
    "status=$?\n"
    "echo \"===GPUS===\"\n"
    "printf '%s\\n' \"$gpus\"\n"
    "echo \"===GPUS EXIT $status===\"\n"
    "apps=$(nvidia-smi --query-compute-apps=gpu_uuid,pid,process_name,used_memory "
    "--format=csv,noheader,nounits 2>&1)\n"
    "status=$?\n"
    "echo \"===APPS===\"\n"
    "printf '%s\\n' \"$apps\"\n"
    "echo \"===APPS EXIT $status===\"\n"
    "echo \"===CGROUPS===\"\n"
    "files=\n"
    "for pid in $(printf '%s\\n' \"$apps\" | cut -d, -f2); do\n"
    "  case $pid in *[!0-9]*) ;; *) files=\"$files /proc/$pid/cgroup\" ;; esac\n"
    "done\n"
    "if [ -n \"$files\" ]; then\n"
    "  cgroups=$(grep -H '' $files 2>/dev/null)\n"
    "  printf '%s\\n' \"$cgroups\"\n"
    "  ids=$(printf '%s\\n' \"$cgroups\" | grep -oE '[0-9a-f]{64}' | sort -u)\n"
    "  echo \"===CONTAINERS===\"\n"
    "  if [ -n \"$ids\" ]; then { @INSPECT_IDS@; } 2>/dev/null; fi\n"
    "fi\n"
    "echo \"===END===\"";

std::string gpu_stats_script_text(ContainerEngine engine) {
  std::string text(kGpuStatsScriptTemplate);
  // The placeholder is filled before for_engine runs, so the inserted inspect command goes through
  // the engine conversion with the rest of the script. "$ids" is expanded by the server's shell,
  // not here.
  replace_all(text, "@INSPECT_IDS@",
              inspect_each_present("--format '{{.Id}}|@NAME@|" VANTOREL_INSPECT_MOUNTS "'", "$ids"));
  return for_engine(text, engine);
}

}  // namespace

// Filled during static initialisation, so another file's static initialiser cannot count on it
// being ready.
const std::string kGpuStatsScript = gpu_stats_script_text(ContainerEngine::docker);

std::string gpu_stats_script(ContainerEngine engine) { return gpu_stats_script_text(engine); }

// The memory size has to stay last: read_unified_gpu_stats parses everything after "===MEM===" as
// a single number.
const std::string_view kUnifiedGpuStatsScript =
    "echo \"===TIME===\"\n"
    "date -u +%Y-%m-%dT%H:%M:%SZ\n"
    "echo \"===UNIFIED===\"\n"
    "system_profiler SPDisplaysDataType 2>&1\n"
    "echo \"===MEM===\"\n"
    "sysctl -n hw.memsize 2>&1";

namespace {

constexpr std::string_view kFailed = "GPU query failed: ";
// These counts equal the columns requested in the script's two queries. Adding a column there
// means changing the count here and the field positions in gpu_row or app_row, or else each row is
// rejected.
constexpr size_t kGpuFields = 9;
constexpr size_t kAppFields = 4;

// The script's output cut at its marker lines. A marker counts only as a
// whole line, so a process name or a tool message that merely contains one
// does not move a section.
class Sections {
 public:
  // Stores views, not copies, so the output must outlive this object and the lines taken from it.
  explicit Sections(std::string_view output) : lines_(split_lines(output)) {}

  /// Index of the first line at or after `from` equal to `marker`.
  std::optional<size_t> find(std::string_view marker, size_t from) const {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i] == marker) return i;
    }
    return std::nullopt;
  }

  /// Index and status of the first "===TAG EXIT n===" line at or after `from`.
  std::optional<std::pair<size_t, std::string_view>> find_exit(std::string_view tag, size_t from) const {
    std::string prefix = "===" + std::string(tag) + " EXIT ";
    for (size_t i = from; i < lines_.size(); ++i) {
      std::string_view line = lines_[i];
      // "===GPUS EXIT 0===" has 17 characters; less the 13 of the prefix and the 3 closing signs,
      // that leaves "0". An empty status also matches and is returned as "", which callers treat
      // as a failure because it is not "0".
      if (line.starts_with(prefix) && line.ends_with("===") && line.size() >= prefix.size() + 3) {
        return std::pair{i, line.substr(prefix.size(), line.size() - prefix.size() - 3)};
      }
    }
    return std::nullopt;
  }

  // Covers `first` up to but not including `end`. A `first` beyond `end` gives an empty list, but
  // `end` itself must not exceed size().
  std::vector<std::string_view> between(size_t first, size_t end) const {
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(first, end)),
            lines_.begin() + static_cast<std::ptrdiff_t>(end)};
  }

  size_t size() const { return lines_.size(); }
  // Returns an empty line past the end, so a time marker on the last line leads to no time instead
  // of an out-of-range read.
  std::string_view line(size_t i) const { return i < lines_.size() ? lines_[i] : std::string_view(); }

 private:
  std::vector<std::string_view> lines_;
};

std::string joined_trimmed(const std::vector<std::string_view>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return std::string(trim(text));
}

// "YYYY-MM-DDTHH:MM:SSZ" exactly, as `date -u` printed it.
std::optional<std::string> utc_time(std::string_view text) {
  text = trim(text);
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    // Checks the shape and not the calendar: a 'd' in kShape needs a digit, any other character
    // must match itself, and month 13 would pass.
    if (kShape[i] == 'd' ? !is_ascii_digit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  return std::string(text);
}

// Accepts 64 lowercase hex digits, the same form the script's grep picks out; uppercase is
// refused.
bool is_hex_id(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// The failure reply: no figures, the tool's own words.
GpuStats failed(std::optional<std::string> sampled_at, std::string_view text) {
  // Starts from an empty reply, so GPU rows read before a later section failed are not returned
  // with the error.
  GpuStats stats;
  stats.sampled_at = std::move(sampled_at);
  stats.error = std::string(kFailed) + std::string(trim(text));
  return stats;
}

std::optional<GpuSample> gpu_row(std::string_view line) {
  auto fields = smi_csv_fields(line);
  // The script merges stderr into the captured text, so warnings may sit among the rows; the exact
  // field count drops lines of another shape.
  if (fields.size() != kGpuFields) return std::nullopt;
  // The index is the one figure a row cannot do without, as it is used for sorting and for linking
  // processes. The others may be absent and the GPU is still listed.
  auto index = smi_whole_number(fields[0]);
  if (!index) return std::nullopt;
  GpuSample gpu;
  gpu.index = *index;
  gpu.uuid = smi_text(fields[1]);
  gpu.name = smi_text(fields[2]);
  gpu.memory_used_mib = smi_number(fields[3]);
  gpu.memory_total_mib = smi_number(fields[4]);
  gpu.utilization_percent = smi_number(fields[5]);
  gpu.temperature_c = smi_number(fields[6]);
  gpu.power_w = smi_number(fields[7]);
  gpu.power_limit_w = smi_number(fields[8]);
  return gpu;
}

struct AppRow {
  std::string gpu_uuid;
  GpuProcessSample process;
};

std::optional<AppRow> app_row(std::string_view line) {
  auto fields = smi_csv_fields(line);
  if (fields.size() != kAppFields) return std::nullopt;
  auto pid = smi_whole_number(fields[1]);
  // Rows without a readable pid are dropped here, which is what lets read_gpu_stats dereference
  // process.pid without a check.
  if (!pid) return std::nullopt;
  AppRow row;
  row.gpu_uuid = fields[0];
  row.process.pid = pid;
  row.process.name = fields[2];
  row.process.memory_mib = smi_number(fields[3]);
  return row;
}

// "/proc/<pid>/cgroup:<line>" as `grep -H` prints it, gathered per pid.
std::unordered_map<long long, std::string> cgroups_by_pid(const std::vector<std::string_view>& lines) {
  std::unordered_map<long long, std::string> out;
  constexpr std::string_view kPrefix = "/proc/";
  constexpr std::string_view kSuffix = "/cgroup:";
  for (std::string_view line : lines) {
    if (!line.starts_with(kPrefix)) continue;
    size_t end = line.find(kSuffix, kPrefix.size());
    if (end == std::string_view::npos) continue;
    unsigned long long pid = 0;
    // The limit of 2^53 keeps the pid well inside long long, so the cast below cannot change it.
    if (!parse_unsigned(line.substr(kPrefix.size(), end - kPrefix.size()), 1ull << 53, pid)) continue;
    // A process may have several cgroup lines, one per hierarchy. They are appended under one pid,
    // so "/proc/1234/cgroup:0::/a" adds "0::/a" and a newline to the text of 1234.
    std::string& text = out[static_cast<long long>(pid)];
    text += line.substr(end + kSuffix.size());
    text += '\n';
  }
  return out;
}

// "<id>|/<name>|<mounts>" lines of the inspect; Docker's complaints about
// ids it no longer knows go to stderr and are not here.
std::unordered_map<std::string, ContainerInfo> containers_by_id(const std::vector<std::string_view>& lines) {
  std::unordered_map<std::string, ContainerInfo> out;
  for (std::string_view line : lines) {
    size_t first = line.find('|');
    if (first == std::string_view::npos) continue;
    // Just the first two bars separate fields; whatever follows the second goes to parse_mounts
    // whole, further bars included.
    size_t second = line.find('|', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view name = line.substr(first + 1, second - first - 1);
    if (!is_hex_id(id) || !name.starts_with('/')) continue;
    ContainerInfo info;
    info.name = std::string(name.substr(1));
    info.mounts = parse_mounts(line.substr(second + 1));
    // The leading slash was removed above, so "/web" is stored as "web". If an id appears twice,
    // its first line is kept.
    out.try_emplace(std::string(id), std::move(info));
  }
  return out;
}

// One id candidate at the end of a path segment's "docker-"/"libpod-"
// ".scope" form, Podman's bare "libpod-" form, or a segment right after a
// "docker" segment.
std::optional<std::string_view> id_in_segment(std::string_view previous, std::string_view segment) {
  if (previous == "docker" && is_hex_id(segment)) return segment;
  for (std::string_view prefix : {std::string_view("docker-"), std::string_view("libpod-")}) {
    if (segment.starts_with(prefix) && segment.ends_with(".scope")) {
      // The 6 is the length of ".scope": "docker-" plus 64 digits plus ".scope" is 77 characters,
      // and 77 - 7 - 6 leaves the 64 of the id.
      std::string_view id = segment.substr(prefix.size(), segment.size() - prefix.size() - 6);
      if (is_hex_id(id)) return id;
    }
  }
  // Podman under the cgroupfs manager: ".../libpod_parent/libpod-<id>".
  if (segment.starts_with("libpod-") && is_hex_id(segment.substr(7))) return segment.substr(7);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> container_id_from_cgroup(std::string_view cgroup_text) {
  for (std::string_view line : split_lines(cgroup_text)) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::optional<std::string_view> found;
    std::string_view previous;
    for (std::string_view segment : split(line.substr(second + 1), '/')) {
      // Later matches overwrite earlier ones, so "0::/docker/A/docker/B", with full ids for A and
      // B, yields B, the innermost container.
      if (auto id = id_in_segment(previous, segment)) found = id;
      previous = segment;
    }
    // The first line that names a container settles the answer; later hierarchies are not compared
    // with it.
    if (found) return std::string(*found);
  }
  return std::nullopt;
}

GpuStats read_gpu_stats(std::string_view output) {
  Sections sections(output);
  auto time_at = sections.find("===TIME===", 0);
  // Without the time marker there is no sign that the script ran, so the whole output, such as a
  // connection message, becomes the error.
  if (!time_at) return failed(std::nullopt, output);
  // An unreadable time does not stop the reading; sampled_at just stays empty.
  std::optional<std::string> sampled_at = utc_time(sections.line(*time_at + 1));

  auto gpus_at = sections.find("===GPUS===", *time_at);
  auto gpus_exit = gpus_at ? sections.find_exit("GPUS", *gpus_at) : std::nullopt;
  // No exit line means the section was cut short, so the error carries everything after the time
  // marker, including the time line itself.
  if (!gpus_exit) return failed(sampled_at, joined_trimmed(sections.between(*time_at + 1, sections.size())));
  auto gpu_lines = sections.between(*gpus_at + 1, gpus_exit->first);
  if (gpus_exit->second != "0") return failed(sampled_at, joined_trimmed(gpu_lines));

  GpuStats stats;
  stats.sampled_at = sampled_at;
  for (std::string_view line : gpu_lines) {
    if (auto gpu = gpu_row(line)) stats.gpus.push_back(std::move(*gpu));
  }
  // A successful run whose every line is unreadable is some other tool's
  // or version's text: show it rather than claim there are no GPUs.
  std::string gpu_text = joined_trimmed(gpu_lines);
  if (stats.gpus.empty() && !gpu_text.empty()) return failed(sampled_at, gpu_text);
  // Sorting must come before index_by_uuid is built below, because that map's keys point into
  // these elements.
  std::stable_sort(stats.gpus.begin(), stats.gpus.end(),
                   [](const GpuSample& a, const GpuSample& b) { return a.index < b.index; });

  auto apps_at = sections.find("===APPS===", gpus_exit->first);
  auto apps_exit = apps_at ? sections.find_exit("APPS", *apps_at) : std::nullopt;
  // From here on a failed process query replaces the whole reply, even though the GPU rows were
  // read successfully.
  if (!apps_exit) return failed(sampled_at, joined_trimmed(sections.between(gpus_exit->first + 1, sections.size())));
  auto app_lines = sections.between(*apps_at + 1, apps_exit->first);
  if (apps_exit->second != "0") return failed(sampled_at, joined_trimmed(app_lines));

  std::vector<AppRow> rows;
  for (std::string_view line : app_lines) {
    if (auto row = app_row(line)) rows.push_back(std::move(*row));
  }

  // When the closing marker is absent the last section runs to the end of the output, so a
  // truncated run still gives what it printed.
  size_t end = sections.find("===END===", apps_exit->first).value_or(sections.size());
  auto cgroups_at = sections.find("===CGROUPS===", apps_exit->first);
  auto containers_at = sections.find("===CONTAINERS===", apps_exit->first);
  std::unordered_map<long long, std::string> cgroups;
  std::unordered_map<std::string, ContainerInfo> containers;
  // The script prints the containers marker only if some pid was numeric, so without it the cgroup
  // lines end at `end`.
  if (cgroups_at) cgroups = cgroups_by_pid(sections.between(*cgroups_at + 1, containers_at.value_or(end)));
  if (containers_at) containers = containers_by_id(sections.between(*containers_at + 1, end));

  // Keys are views of the uuid strings inside stats.gpus, so that vector must not grow, shrink or
  // be reordered while this map is in use.
  std::unordered_map<std::string_view, long long> index_by_uuid;
  for (const auto& gpu : stats.gpus) {
    if (gpu.uuid) index_by_uuid.try_emplace(*gpu.uuid, gpu.index);
  }
  for (auto& row : rows) {
    GpuProcessSample process = std::move(row.process);
    if (auto found = index_by_uuid.find(row.gpu_uuid); found != index_by_uuid.end()) process.gpu_index = found->second;
    // Each lookup may miss, for example when the process has exited or runs outside a container.
    // Container and model then stay empty, but the process is still listed.
    if (auto cgroup = cgroups.find(*process.pid); cgroup != cgroups.end()) {
      if (auto id = container_id_from_cgroup(cgroup->second)) {
        if (auto container = containers.find(*id); container != containers.end()) {
          process.container = container->second.name;
          process.model = model_folder_of(container->second);
        }
      }
    }
    stats.processes.push_back(std::move(process));
  }
  return stats;
}

GpuStats read_unified_gpu_stats(std::string_view output) {
  Sections sections(output);
  auto time_at = sections.find("===TIME===", 0);
  if (!time_at) return failed(std::nullopt, output);
  GpuStats stats;
  stats.sampled_at = utc_time(sections.line(*time_at + 1));

  constexpr std::string_view kUnified = "===UNIFIED===";
  constexpr std::string_view kMemory = "===MEM===";
  // If the marker is absent, find returns npos, and substr would throw for a position past the
  // end; min turns that into an empty description.
  std::string_view description = output.substr(std::min(output.size(), output.find(kUnified)));
  GpuSample gpu;
  gpu.name = read_unified_memory(description).name;
  if (size_t at = output.find(kMemory); at != std::string_view::npos) {
    unsigned long long bytes = 0;
    // Text other than one number, such as an error from sysctl, leaves the total empty.
    // 17179869184 bytes become 16384 MiB.
    if (parse_unsigned(trim(output.substr(at + kMemory.size())), UINT64_MAX, bytes)) {
      gpu.memory_total_mib = std::floor(static_cast<double>(bytes) / 1048576.0);
    }
  }
  // The GPU is added even when its memory is unknown. Its index stays 0, and use, temperature and
  // power stay empty.
  stats.gpus.push_back(std::move(gpu));
  return stats;
}

namespace {

Json figure(const std::optional<double>& value) {
  if (!value) return nullptr;
  // This is 2^53, up to which a double holds each whole number exactly. Below it 1024.0 is written
  // as 1024, while 35.5 stays a fraction; infinity and NaN fail the test and never reach the
  // integer cast.
  constexpr double kExact = 9007199254740992.0;
  if (*value == std::floor(*value) && std::fabs(*value) < kExact) return static_cast<long long>(*value);
  return *value;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  // Both branches are spelled as Json because the conditional operator needs a common type.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(const GpuStats& stats) {
  Json gpus = Json::array();
  for (const auto& gpu : stats.gpus) {
    Json out = Json::object();
    // Keys are assigned in the order the reply should show them. Absent values are written as null
    // instead of being left out, so each GPU object has the same keys.
    out["index"] = gpu.index;
    out["uuid"] = optional_json(gpu.uuid);
    out["name"] = optional_json(gpu.name);
    out["memoryUsedMiB"] = figure(gpu.memory_used_mib);
    out["memoryTotalMiB"] = figure(gpu.memory_total_mib);
    out["utilizationPercent"] = figure(gpu.utilization_percent);
    out["temperatureC"] = figure(gpu.temperature_c);
    out["powerW"] = figure(gpu.power_w);
    out["powerLimitW"] = figure(gpu.power_limit_w);
    gpus.push_back(std::move(out));
  }
  Json processes = Json::array();
  for (const auto& process : stats.processes) {
    Json out = Json::object();
    out["gpuIndex"] = optional_json(process.gpu_index);
    out["pid"] = optional_json(process.pid);
    out["name"] = process.name;
    out["memoryMiB"] = figure(process.memory_mib);
    out["container"] = optional_json(process.container);
    out["model"] = optional_json(process.model);
    processes.push_back(std::move(out));
  }
  Json out = Json::object();
  out["sampledAt"] = optional_json(stats.sampled_at);
  out["gpus"] = std::move(gpus);
  out["processes"] = std::move(processes);
  out["error"] = optional_json(stats.error);
  return out;
}

}  // namespace vantorel
