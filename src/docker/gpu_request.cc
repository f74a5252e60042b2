/*
 * Turns the GPUs setting into a GpuRequest and then answers, one GPU at a time, whether that
 * request takes it. An unreadable setting travels between the two steps as nullopt, which is kept
 * apart from the empty setting's request for no GPU.
 */
#include "docker/gpu_request.h"

#include <algorithm>

#include "util/text.h"

namespace vantorel {

namespace {

// A device index or UUID ("GPU-8f0e…", "MIG-…"): what nvidia-smi prints.
bool is_device_word(std::string_view item) {
  return !item.empty() && item.size() <= 128 && std::all_of(item.begin(), item.end(), [](char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '/';
  });
}

}  // namespace

std::optional<GpuRequest> read_gpu_request(std::string_view gpus) {
  std::string_view value = trim(gpus);
  GpuRequest request;
  if (value.empty()) return request;
  if (value == "all") {
    request.kind = GpuRequest::Kind::all;
    return request;
  }
  if (std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    // The cap keeps stoi far from overflow; leading zeros count as digits, so "007" gives 7 and
    // "0007" is refused.
    if (value.size() > 3) return std::nullopt;
    request.kind = GpuRequest::Kind::count;
    request.count = static_cast<unsigned>(std::stoi(std::string(value)));
    return request;
  }
  // Quotes come off only after the tests for "all" and a count, so those two words are refused
  // when quoted. The size test stops a lone quote from serving as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  constexpr std::string_view kDevices = "device=";
  if (!value.starts_with(kDevices)) return std::nullopt;
  value.remove_prefix(kDevices.size());
  request.kind = GpuRequest::Kind::devices;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    // One bad item refuses the whole list. "device=0," fails too, as an empty item follows the
    // comma.
    if (!is_device_word(item)) return std::nullopt;
    request.devices.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return request;
}

bool request_takes(const std::optional<GpuRequest>& request, std::size_t position, long long index,
                   const std::optional<std::string>& uuid) {
  if (!request) return true;
  switch (request->kind) {
    case GpuRequest::Kind::none:
      return false;
    case GpuRequest::Kind::all:
      return true;
    case GpuRequest::Kind::count:
      // Counts by position, not index: a count of 2 takes positions 0 and 1 even if their indexes
      // are 0 and 3.
      return position < request->count;
    case GpuRequest::Kind::devices:
      return std::any_of(request->devices.begin(), request->devices.end(), [&](const std::string& device) {
        // Indexes are compared as text, so "01" does not match index 1.
        return device == std::to_string(index) || (uuid && device == *uuid);
      });
  }
  return true;
}

}  // namespace vantorel
