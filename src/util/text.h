// Text helpers shared by every part of the core. All text is UTF-8; "white
// space" means the Unicode White_Space characters, the same set users see
// trimmed everywhere in the product.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

/// True for the Unicode White_Space code points.
bool is_unicode_white_space(char32_t c);

/// Removes Unicode white space from both ends. Invalid UTF-8 is left alone.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

/// Decodes one code point at `pos`; advances `pos`. Returns U+FFFD and
/// advances one byte on an invalid sequence.
char32_t next_code_point(std::string_view text, size_t& pos);

/// Decodes bytes as UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Splits at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view text, char sep);

/// Splits into lines at "\n", dropping one trailing "\r" from each line. A
/// final line without a line feed counts; a trailing line feed adds no line.
std::vector<std::string_view> split_lines(std::string_view text);

/// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

bool contains(std::string_view text, std::string_view needle);

/// The last component of a "/"-separated path, trailing "/" ignored: the
/// whole text when it has no "/", empty when it is only slashes.
std::string_view last_path_component(std::string_view path);

/// "0" to "9" only, whatever the locale.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

/// The value of a hexadecimal digit (either case), or -1.
int hex_value(char c);
std::string to_lower_ascii(std::string_view text);

/// Parses a whole decimal number (optional leading "+") into 0..max.
bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& out);

}  // namespace vantorel
