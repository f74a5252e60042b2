/*
 * Implements the text helpers on top of one strict UTF-8 decoder, next_code_point. Trimming, white
 * space splitting and lossy decoding step through the text with it, while the other helpers work
 * on single bytes. Functions that return string_view give windows into the caller's text, which
 * must outlive them.
 */
#include "util/text.h"

#include <algorithm>

namespace vantorel {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs `pos` below text.size(), since the first byte is read unchecked. On a bad sequence `pos`
// moves past the bytes that were still a valid beginning and stops at the one that broke it: for
// E2 80 41 it advances by two, and the 41 is decoded next as "A".
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  char32_t cp;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to refuse values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) { pos = i; return 0xFFFD; }
    unsigned char b = byte(i);
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) { pos = i; return 0xFFFD; }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the white space code point that ends at `end`, or 0.
size_t white_space_ending_at(std::string_view text, size_t end) {
  size_t start = end;
  // Walks back over continuation bytes to a possible lead byte, four bytes at most because no
  // UTF-8 sequence is longer.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  size_t pos = start;
  char32_t cp = next_code_point(text, pos);
  // The decoded sequence must end exactly at `end`. For 20 80 the walk stops at the space, but
  // decoding it ends one byte early, so the stray 80 is kept and trimming stops.
  if (pos == end && cp != 0xFFFD && is_unicode_white_space(cp)) return end - start;
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    char32_t cp = next_code_point(text, next);
    // An invalid sequence decodes to U+FFFD, which is not white space, so trimming stops in front
    // of it.
    if (!is_unicode_white_space(cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t len = white_space_ending_at(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string utf8_lossy(std::string_view bytes) {
  // Fast path: most output is plain valid text.
  std::string out;
  // Only a starting size: one invalid byte becomes the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    unsigned char b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      size_t run = pos + 1;
      while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
      out.append(bytes.data() + pos, run - pos);
      pos = run;
      continue;
    }
    size_t start = pos;
    char32_t cp = next_code_point(bytes, pos);
    // The decoder returns U+FFFD both for bad input and for a real U+FFFD, so the source bytes
    // tell them apart. A broken beginning is replaced once as a whole: "a", E2, 80, "b" becomes
    // "a", one U+FFFD, "b".
    if (cp == 0xFFFD && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.data() + start, pos - start);
    }
  }
  return out;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final line feed leaves `start` at the size and ends the loop: "a\r\nb\n" gives "a" and "b".
  // An empty text gives no lines.
  while (start < text.size()) {
    size_t at = text.find('\n', start);
    size_t end = at == std::string_view::npos ? text.size() : at;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return lines;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    // Kept from before decoding, because a word ends where the white space starts, and that white
    // space may be several bytes long.
    size_t here = pos;
    char32_t cp = next_code_point(text, pos);
    if (is_unicode_white_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, here - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string_view last_path_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 up pass through unchanged, so multi-byte UTF-8 characters stay intact.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

bool parse_unsigned(std::string_view text, unsigned long long max, unsigned long long& out) {
  // Only one sign is taken off: "+7" gives 7, while "+" and "++7" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Written only after the whole text has parsed, so a failed call leaves the caller's value as it
  // was.
  out = value;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vantorel
