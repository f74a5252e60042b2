// Reading nvidia-smi's `--format=csv,noheader,nounits` lines: fields are
// separated by ", ", a field holding a comma comes in double quotes, and
// figures the tool cannot give are printed as bracketed notes such as
// "[N/A]" or "[Not Supported]". Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

/// The fields of one CSV line, trimmed, with quotes removed ("" inside
/// quotes is one "). A trailing carriage return is dropped. An unclosed
/// quote runs to the end of the line.
std::vector<std::string> smi_csv_fields(std::string_view line);

/// A plain non-negative decimal such as 81920 or 72.35; nothing for the
/// tool's bracketed notes, empty fields and anything else, so a field that
/// is not a figure never turns into 0.
std::optional<double> smi_number(std::string_view field);

/// smi_number when the figure is a whole number that fits in 53 bits.
std::optional<long long> smi_whole_number(std::string_view field);

/// The field as text, or nothing for an empty field or a bracketed note.
std::optional<std::string> smi_text(std::string_view field);

}  // namespace vantorel
