/*
 * Reads, creates and writes UUIDs. Parsing picks the form by length, strips braces or prefix,
 * checks and removes the hyphens, and turns the remaining 32 digits into bytes; a failure at any
 * step gives no value.
 */
#include "settings/uuid.h"

#include <random>

#include "util/text.h"

namespace vantorel {

namespace {

std::optional<Uuid> parse_hex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid id;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the upper half: "3c" gives 3 * 16 + 12 = 60.
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing hyphen and one in the wrong place.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) hex += text[i];
  }
  return parse_hex32(hex);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return parse_hex32(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_hyphenated(text.substr(1, 36));
  }
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && to_lower_ascii(text.substr(0, urn.size())) == urn) {
    return parse_hyphenated(text.substr(urn.size()));
  }
  return std::nullopt;
}

Uuid Uuid::random_v4() {
  thread_local std::random_device device;
  Uuid id;
  for (size_t i = 0; i < 16; i += 4) {
    std::uint32_t word = device();
    for (size_t k = 0; k < 4; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // Overwrites only the version and variant bits: 0xA7 becomes 0x47 here, and 0xFF becomes 0xBF
  // below.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where parse_hyphenated
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace vantorel
