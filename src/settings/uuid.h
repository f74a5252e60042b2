// Server identities: 16-byte UUIDs compared by value, read in the four usual
// text forms and always written lower-case and hyphenated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

/// A UUID held as its 16 bytes.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// Accepts 32 hex digits, the 36-character hyphenated form, that form in
  /// braces, or after "urn:uuid:" (prefix in any case); hex in either case.
  static std::optional<Uuid> parse(std::string_view text);
  /// A new random (version 4) UUID.
  static Uuid random_v4();

  /// Lower-case hyphenated, 36 characters.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace vantorel
