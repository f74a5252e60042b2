// Whatever a server prints, the parsed containers have names without a
// leading "/", come running first and then in byte order of name, and
// serialise to valid JSON; "no Docker" comes exactly when the marker stands
// on a line of its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docker/container_listing.h"
#include "docker/script_markers.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  // Run output always reaches the parser decoded, as the runner hands it over.
  std::string output = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto parsed = parse_container_listing(output);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(*error == kDockerNotAvailable);
    FUZZ_CHECK(has_marker_line(output, kNoEngineMarker));
    return 0;
  }
  FUZZ_CHECK(!has_marker_line(output, kNoEngineMarker));
  const auto& list = std::get<std::vector<ContainerInfo>>(parsed);
  for (size_t i = 0; i < list.size(); ++i) {
    FUZZ_CHECK(list[i].name.empty() || list[i].name.front() != '/');
    FUZZ_CHECK(list[i].name.find('|') == std::string::npos);
    if (i > 0) {
      const auto& a = list[i - 1];
      const auto& b = list[i];
      FUZZ_CHECK(a.running >= b.running);
      if (a.running == b.running) FUZZ_CHECK(a.name <= b.name);
    }
    (void)to_json(list[i]).dump(-1, ' ', false, Json::error_handler_t::strict);
  }
  return 0;
}
