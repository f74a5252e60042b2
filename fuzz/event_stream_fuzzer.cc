// A server-sent event stream, whatever a server sends and wherever the
// network splits it: the events read are the same for every split, and
// none is larger than the reader's bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/event_stream.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string> read_split(std::string_view stream, std::size_t piece) {
  std::vector<std::string> events;
  vantorel::EventStreamReader reader;
  auto on_event = [&](std::string_view data) {
    FUZZ_CHECK(data.size() <= vantorel::EventStreamReader::kMaxEventBytes);
    events.emplace_back(data);
  };
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(stream.substr(at, piece), on_event);
  reader.finish(on_event);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size; the rest is the stream.
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + data[0] % 17;
  FUZZ_CHECK(read_split(stream, piece) == read_split(stream, stream.size() + 1));
  return 0;
}
