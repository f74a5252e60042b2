/*
 * Walks one registry through claims, port conflicts, a failed open, a replacement and a removal.
 * The steps share state, so their order matters.
 */
#include "state/tunnels.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(Tunnels, OneOpenPerModelAndNoPortTwice) {
  Tunnels tunnels;
  ASSERT_TRUE(tunnels.claim("s", "a"));
  EXPECT_FALSE(tunnels.claim("s", "a")) << "a second open of the same model ran beside the first";
  ASSERT_TRUE(tunnels.claim("s", "b"));
  EXPECT_FALSE(tunnels.reserve_port("s", "x", 18000)) << "a port reserved without a claim";
  EXPECT_TRUE(tunnels.reserve_port("s", "a", 18000));
  EXPECT_FALSE(tunnels.reserve_port("s", "b", 18000)) << "two opens under way share a port";
  // Settling moves port 18000 from the claim to an open tunnel, so the next refusal comes from the
  // entries rather than the claims.
  tunnels.settle("s", "a", Tunnels::Entry{"s", "a", 18000, 8000, 7});
  EXPECT_FALSE(tunnels.reserve_port("s", "b", 18000)) << "an open tunnel's port handed out again";
  EXPECT_TRUE(tunnels.reserve_port("s", "b", 18001));
  tunnels.settle("s", "b", std::nullopt);
  EXPECT_FALSE(tunnels.find("s", "b"));

  // The model's own tunnel, being replaced, passes its port on.
  ASSERT_TRUE(tunnels.claim("s", "a"));
  EXPECT_TRUE(tunnels.reserve_port("s", "a", 18000));
  // Same pair, new remote port and forward id: the size of 1 below shows that the old entry was
  // replaced, not joined.
  tunnels.settle("s", "a", Tunnels::Entry{"s", "a", 18000, 8001, 8});
  ASSERT_EQ(tunnels.all().size(), 1u);
  EXPECT_EQ(tunnels.all()[0].remote_port, 8001);
  EXPECT_EQ(tunnels.take("s", "a")->forward_id, 8u);
  EXPECT_FALSE(tunnels.take("s", "a"));
  EXPECT_TRUE(tunnels.all().empty());
}

}  // namespace
}  // namespace vantorel
