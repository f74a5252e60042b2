/*
 * Turns single lines and fields of nvidia-smi's CSV output into strings and optional numbers. A
 * line is first split into trimmed fields, and a caller then passes each field to the number or
 * text reader it expects. The readers build on one another, the whole-number one on the decimal
 * one, and return nothing instead of a default when a field is no figure. No state is kept between
 * calls.
 */
#include "gpu/smi_csv.h"

#include <charconv>
#include <cmath>

#include "util/text.h"

namespace vantorel {

std::vector<std::string> smi_csv_fields(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  size_t pos = 0;
  // Each pass takes one field and ends at a comma or at the end of the line, so "a,," gives three
  // fields and an empty line gives one empty field.
  while (true) {
    // Leading blanks before an opening quote belong to the separator ", ".
    size_t start = pos;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::string field;
    if (start < line.size() && line[start] == '"') {
      size_t at = start + 1;
      while (at < line.size()) {
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            field += '"';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field += line[at++];
      }
      // Anything between the closing quote and the next comma is kept, so
      // a malformed field is visible rather than silently dropped.
      size_t comma = line.find(',', at);
      std::string_view rest = line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      // For "x" y the quoted part x is joined with the trimmed rest, giving xy.
      field += std::string(trim(rest));
      fields.push_back(std::move(field));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    } else {
      size_t comma = line.find(',', pos);
      std::string_view piece = line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      fields.emplace_back(trim(piece));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return fields;
}

std::optional<double> smi_number(std::string_view field) {
  std::string_view text = trim(field);
  if (text.empty()) return std::nullopt;
  size_t digits = 0;
  size_t dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && dots == 0) {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  // from_chars would accept "1." and ".5", so both are ruled out here.
  if (digits == 0 || text.front() == '.' || text.back() == '.') return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> smi_whole_number(std::string_view field) {
  auto value = smi_number(field);
  constexpr double kLimit = 9007199254740992.0;  // 2^53: every whole number below is exact
  // The limit is checked before the cast, because converting a double too large for long long is
  // undefined behaviour.
  if (!value || *value != std::floor(*value) || *value >= kLimit) return std::nullopt;
  return static_cast<long long>(*value);
}

std::optional<std::string> smi_text(std::string_view field) {
  std::string_view text = trim(field);
  if (text.empty() || (text.front() == '[' && text.back() == ']')) return std::nullopt;
  return std::string(text);
}

}  // namespace vantorel
