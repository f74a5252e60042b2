/*
 * Holds shell scripts that print GPU facts between marker lines, and the parsers that turn their
 * output into a name, a memory summary and the raw text. The markers are the contract between the
 * two sides, so a script and its parser must change together. For the nvidia-smi output, the
 * summary falls back from GPU totals to process sums to a fixed text. The unified-memory output is
 * split once at its marker and read with integer rounding.
 */
#include "gpu/gpu_report.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/smi_csv.h"
#include "util/text.h"

namespace vantorel {

// The GPU part merges stderr, so an error message lands where the parser can drop it by its
// wording. The APPS part discards stderr, leaving only rows to sum.
const std::string_view kGpuQueryScript =
    "echo \"===GPU===\"\n"
    "nvidia-smi --query-gpu=name,memory.used,memory.total --format=csv,noheader,nounits 2>&1\n"
    "echo \"===END GPU===\"\n"
    "echo \"===APPS===\"\n"
    "nvidia-smi --query-compute-apps=pid,process_name,used_memory --format=csv,noheader,nounits 2>/dev/null\n"
    "echo \"===END APPS===\"\n"
    "echo \"===SMI===\"\n"
    "nvidia-smi 2>&1\n"
    "echo \"===END SMI===\"";

// Each tool's complaint stays inside its own part, so a failing
// system_profiler cannot end up after the memory size.
const std::string_view kUnifiedMemoryScript =
    "system_profiler SPDisplaysDataType 2>&1\n"
    "echo \"===MEM===\"\n"
    "sysctl -n hw.memsize 2>&1";

namespace {

// The text between the first "===T===" and the first "===END T===" after
// it, trimmed; empty when either marker is missing.
std::string_view section(std::string_view output, std::string_view tag) {
  std::string start_marker = "===" + std::string(tag) + "===";
  std::string end_marker = "===END " + std::string(tag) + "===";
  size_t start = output.find(start_marker);
  if (start == std::string_view::npos) return {};
  start += start_marker.size();
  // Searching from behind the start marker keeps the length below from going negative if an end
  // marker also appears earlier.
  size_t end = output.find(end_marker, start);
  if (end == std::string_view::npos) return {};
  return trim(output.substr(start, end - start));
}

// The process line's memory: a number directly before "MiB" at the end of
// the line, optionally followed by one "|" and blanks.
std::optional<std::string_view> trailing_mib(std::string_view line) {
  std::string_view rest = trim_end(line);
  // A table row ending in "1234MiB |" loses the bar and the blanks before it, then the unit,
  // leaving the digits to be scanned backwards.
  if (!rest.empty() && rest.back() == '|') rest = trim_end(rest.substr(0, rest.size() - 1));
  if (!rest.ends_with("MiB")) return std::nullopt;
  rest.remove_suffix(3);
  size_t end = rest.size();
  size_t start = end;
  while (start > 0 && is_ascii_digit(rest[start - 1])) --start;
  if (start == end) return std::nullopt;
  // A fraction needs a digit before its point: "12.5MiB" gives "12.5", but ".5MiB" gives just "5".
  if (start >= 2 && rest[start - 1] == '.' && is_ascii_digit(rest[start - 2])) {
    start -= 1;
    while (start > 0 && is_ascii_digit(rest[start - 1])) --start;
  }
  return rest.substr(start, end - start);
}

// Exact round-half-to-even of bytes / 2^30 to a whole number.
std::uint64_t whole_gib(std::uint64_t bytes) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 29;
  std::uint64_t whole = bytes >> 30;
  std::uint64_t rest = bytes & ((std::uint64_t{1} << 30) - 1);
  // An exact half goes to the even neighbour: 2.5 GiB stays 2, while 3.5 GiB becomes 4.
  if (rest > kHalf || (rest == kHalf && (whole & 1))) ++whole;
  return whole;
}

std::string gib(double mib) { return format_rounded(mib / 1024.0, 1); }

}  // namespace

std::string format_rounded(double value, int digits) {
  // to_chars rounds the exact binary value, ties to even, and ignores the
  // process locale (a GTK host may have set a decimal comma).
  char buffer[400];
  // The largest double has 309 digits before the point, so 400 characters suffice for the one
  // decimal used here; a result that does not fit comes back as "0".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

Json to_json(const GpuReport& report) {
  Json out = Json::object();
  out["name"] = report.name;
  out["memory"] = report.memory;
  out["raw"] = report.raw;
  return out;
}

GpuReport read_gpu_query(std::string_view output) {
  std::vector<std::string> names;
  double used = 0, total = 0;
  bool memory_numbers = false;
  for (std::string_view line : split_lines(section(output, "GPU"))) {
    auto fields = smi_csv_fields(line);
    if (fields.empty()) continue;
    const std::string& name = fields[0];
    if (name.empty() || contains(name, "failed") || contains(name, "not found")) continue;
    names.push_back(name);
    if (fields.size() >= 3) {
      auto line_used = smi_number(fields[1]);
      auto line_total = smi_number(fields[2]);
      // Both figures must parse before either is added, so the two sums cover the same GPUs. A GPU
      // without them is still listed by name.
      if (line_used && line_total) {
        used += *line_used;
        total += *line_total;
        memory_numbers = true;
      }
    }
  }

  double processes = 0, vllm = 0;
  for (std::string_view line : split_lines(section(output, "APPS"))) {
    auto fields = smi_csv_fields(line);
    if (fields.size() < 3) continue;
    auto memory = smi_number(fields[2]);
    if (!memory) continue;
    processes += *memory;
    // The vllm sum is a subset of the processes sum, matched on the process name in any letter
    // case.
    if (contains(to_lower_ascii(fields[1]), "vllm")) vllm += *memory;
  }

  std::string_view smi = section(output, "SMI");
  // The printed table is read only when the query summed to zero; otherwise the same processes
  // would be counted twice.
  if (processes == 0) {
    bool in_processes = false;
    for (std::string_view line : split_lines(smi)) {
      if (!in_processes && !contains(line, "Processes:")) continue;
      // Once the heading is seen the flag stays set, so memory figures above it are not taken for
      // processes.
      in_processes = true;
      auto figure = trailing_mib(line);
      if (!figure) continue;
      double memory = smi_number(*figure).value_or(0);
      processes += memory;
      if (contains(to_lower_ascii(line), "vllm")) vllm += memory;
    }
  }

  GpuReport report;
  // Whole-GPU totals win over process sums: 2048 of 8192 MiB reads "2.0 / 8.0 GiB used". The total
  // must be above zero for this form.
  if (memory_numbers && total > 0) {
    report.memory = gib(used) + " / " + gib(total) + " GiB used";
  } else if (vllm > 0) {
    report.memory = gib(vllm) + " GiB vLLM / " + gib(processes) + " GiB process total";
  } else if (processes > 0) {
    report.memory = gib(processes) + " GiB process total";
  } else if (!names.empty()) {
    report.memory = "0.0 GiB used by processes";
  } else {
    report.memory = "GPU query failed";
  }
  if (names.empty()) {
    report.name = "Unknown";
  } else {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) report.name += ", ";
      report.name += names[i];
    }
  }
  // Without a usable SMI part the whole trimmed output is kept, so error text remains visible.
  report.raw = std::string(smi.empty() ? trim(output) : smi);
  return report;
}

GpuReport read_unified_memory(std::string_view output) {
  constexpr std::string_view kMarker = "===MEM===";
  constexpr std::string_view kChipset = "Chipset Model:";
  std::string_view description = output;
  std::string_view memory_text;
  if (size_t at = output.find(kMarker); at != std::string_view::npos) {
    description = output.substr(0, at);
    memory_text = output.substr(at + kMarker.size());
  }

  // These defaults stand for whatever cannot be read below; name and memory are replaced
  // independently of each other.
  GpuReport report{"Apple GPU", "Unable to query unified memory", std::string(trim(output))};
  for (std::string_view line : split_lines(description)) {
    std::string_view text = trim(line);
    if (text.starts_with(kChipset)) {
      report.name = std::string(trim(text.substr(kChipset.size())));
      // The first chipset line wins when several are listed.
      break;
    }
  }
  unsigned long long bytes = 0;
  if (parse_unsigned(trim(memory_text), UINT64_MAX, bytes)) {
    // 17179869184 bytes, for example, gives "16 GiB unified memory".
    report.memory = std::to_string(whole_gib(bytes)) + " GiB unified memory";
  }
  return report;
}

}  // namespace vantorel
