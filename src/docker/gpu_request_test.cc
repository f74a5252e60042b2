/*
 * Checks the reading of the setting and the choice of GPUs, the second by feeding each reading
 * straight into request_takes, so the two are tested as a pair.
 */
#include "docker/gpu_request.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using Kind = GpuRequest::Kind;

TEST(GpuRequest, ReadsTheSettingOnce) {
  struct Case {
    std::string_view gpus;
    std::optional<GpuRequest> request;
  };
  // The comparison covers kind, count and devices together, so the fields a kind does not use must
  // keep their defaults.
  const Case cases[] = {
      {"", GpuRequest{}},
      {"  ", GpuRequest{}},
      {"all", GpuRequest{Kind::all, 0, {}}},
      {" 2 ", GpuRequest{Kind::count, 2, {}}},
      {"999", GpuRequest{Kind::count, 999, {}}},
      {"1000", std::nullopt},
      {"device=1", GpuRequest{Kind::devices, 0, {"1"}}},
      {"\"device=0, GPU-5e6f7a8b-1c2d\"", GpuRequest{Kind::devices, 0, {"0", "GPU-5e6f7a8b-1c2d"}}},
      {"device=0,,1", std::nullopt},
      {"device=", std::nullopt},
      {"device=0;rm", std::nullopt},
      {"'device=0'", std::nullopt},
      {"ALL", std::nullopt},
      {"capabilities=compute,device=0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_gpu_request(c.gpus), c.request) << c.gpus;
}

TEST(GpuRequest, WhichGpusItTakes) {
  struct Case {
    std::string_view gpus;
    std::string taken;  ///< of GPUs 0 (uuid GPU-a), 1 (GPU-b), 2 (none), by position
  };
  // "0" and "nonsense" are opposites here: a count of zero takes no GPU, an unreadable setting
  // takes all three.
  const Case cases[] = {
      {"", "---"},        {"all", "012"},       {"2", "01-"},         {"0", "---"},
      {"device=2", "--2"}, {"device=GPU-b,0", "01-"}, {"nonsense", "012"},
  };
  // The third GPU has no UUID, so a device list can reach it only by index, as "device=2" does.
  const std::optional<std::string> uuids[] = {"GPU-a", "GPU-b", std::nullopt};
  for (const auto& c : cases) {
    auto request = read_gpu_request(c.gpus);
    std::string taken;
    // Writes the position's digit for a GPU taken and "-" otherwise: "device=GPU-b,0" gives "01-",
    // whatever the list's order.
    for (std::size_t i = 0; i < 3; ++i) taken += request_takes(request, i, static_cast<long long>(i), uuids[i]) ? char('0' + i) : '-';
    EXPECT_EQ(taken, c.taken) << c.gpus;
  }
}

}  // namespace
}  // namespace vantorel
