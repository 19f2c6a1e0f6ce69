// The ring on its own: overwrite order, one answer per ping, and which pings count for loss.
#include "internal/tunnel/ping_ring.h"

#include <gtest/gtest.h>

namespace vb::tunnel {
namespace {

TEST(PingRing, AckLossAndOverwrite) {
  pingRing r;
  EXPECT_EQ(r.loss(1'000), 0.0);  // nothing sent
  EXPECT_FALSE(r.ack(0));         // empty slots hold stamp 0 and must not match it
  for (int64_t t = 1; t <= 4; ++t) r.sent(t * 100);
  EXPECT_TRUE(r.ack(200));
  EXPECT_FALSE(r.ack(200));  // already answered
  EXPECT_FALSE(r.ack(250));  // never sent
  EXPECT_DOUBLE_EQ(r.loss(400), 3.0 / 4.0);
  EXPECT_DOUBLE_EQ(r.loss(200), 1.0 / 2.0);  // later pings do not count yet
  EXPECT_DOUBLE_EQ(r.loss(99), 0.0);

  // 30 more pings overwrite all four; the answered one is gone with them.
  for (int64_t t = 5; t <= 34; ++t) r.sent(t * 100);
  EXPECT_FALSE(r.ack(100));
  EXPECT_DOUBLE_EQ(r.loss(3'400), 1.0);
  EXPECT_TRUE(r.ack(3'400));
  EXPECT_DOUBLE_EQ(r.loss(3'400), 29.0 / 30.0);
}

TEST(PingRing, EqualStampsAreAnsweredOneAtATime) {
  pingRing r;
  r.sent(7);
  r.sent(7);
  EXPECT_TRUE(r.ack(7));
  EXPECT_TRUE(r.ack(7));
  EXPECT_FALSE(r.ack(7));
}

}  // namespace
}  // namespace vb::tunnel
