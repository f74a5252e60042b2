// Ports read from any scan output appear in it as digits on a LISTEN line,
// and the port chosen is inside the range and not in use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/model_rules.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  if (size < 4) return 0;
  std::uint16_t start = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::uint16_t end = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));
  auto used = used_ports(output, {});
  for (std::uint16_t port : used) {
    bool found = false;
    for (auto line : split_lines(output)) {
      if (contains(line, "LISTEN") && contains(line, std::to_string(port))) found = true;
    }
    FUZZ_CHECK(found);
  }
  auto chosen = first_free_port(used, start, end);
  if (chosen) {
    FUZZ_CHECK(*chosen >= start && *chosen <= end);
    FUZZ_CHECK(!used.count(*chosen));
    for (unsigned p = start; p < *chosen; ++p) FUZZ_CHECK(used.count(static_cast<std::uint16_t>(p)));
  } else if (start <= end) {
    for (unsigned p = start; p <= end; ++p) FUZZ_CHECK(used.count(static_cast<std::uint16_t>(p)));
  }
  return 0;
}
