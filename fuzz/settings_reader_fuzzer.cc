// Settings that read without error write and read back to the same value,
// through the file form and through the bridge's JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_settings(text);
  if (auto* error = std::get_if<std::string>(&read)) {
    FUZZ_CHECK(!error->empty());
    return 0;
  }
  const Settings& settings = std::get<Settings>(read);
  auto again = parse_settings(to_file_text(settings));
  FUZZ_CHECK(std::holds_alternative<Settings>(again));
  FUZZ_CHECK(std::get<Settings>(again) == settings);
  auto from_json = settings_from_json(to_json(settings));
  FUZZ_CHECK(std::holds_alternative<Settings>(from_json));
  FUZZ_CHECK(std::get<Settings>(from_json) == settings);
  return 0;
}
