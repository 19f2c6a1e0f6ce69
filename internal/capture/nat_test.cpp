/*
 * Checks the table's return values, its refreshing of lastSeen and its expiry, passing made-up
 * times so that nothing has to wait.
 */
#include "internal/capture/nat.h"

#include <gtest/gtest.h>

namespace vb::capture {
namespace {

using namespace std::chrono_literals;

TEST(NatTable, Operations) {
  natTable t;
  core::TimePoint t0{1000s};
  natKey k{*net::Addr::Parse("8.8.8.8"), 50000};
  EXPECT_TRUE(t.add(k, 443, t0));
  EXPECT_FALSE(t.add(k, 443, t0 + 1s));  // same server port: not new
  EXPECT_TRUE(t.add(k, 8443, t0 + 2s));  // a second SYN to another port replaces it
  // The old port no longer matches, and a failed match leaves lastSeen alone.
  EXPECT_FALSE(t.match(k, 443, t0 + 3s));
  EXPECT_TRUE(t.match(k, 8443, t0 + 3s));
  EXPECT_EQ(t.get(k)->lastSeen, t0 + 3s);
  EXPECT_EQ(t.serverPort(k, t0 + 4s), 8443);
  EXPECT_EQ(t.get(k)->lastSeen, t0 + 4s);
  // A different local port is a different key, even with the same server.
  EXPECT_FALSE(t.serverPort({k.server, 1}, t0).has_value());
  EXPECT_EQ(t.acquire(k), 8443);
  EXPECT_EQ(t.get(k)->conns, 1);
  EXPECT_FALSE(t.acquire({k.server, 1}).has_value());
}

TEST(NatTable, ExpiryRespectsConnectionsAndIdleTime) {
  natTable t;
  core::TimePoint t0{1000s};
  natKey idle{*net::Addr::Parse("1.1.1.1"), 1}, busy{*net::Addr::Parse("1.1.1.1"), 2};
  t.add(idle, 80, t0);
  t.add(busy, 80, t0);
  t.acquire(busy);
  // expire compares with "greater than", so the boundary itself is tested, then one second more.
  t.expire(t0 + 30s);  // exactly 30 s: kept
  EXPECT_EQ(t.size(), 2u);
  t.expire(t0 + 31s);
  EXPECT_FALSE(t.get(idle));
  EXPECT_TRUE(t.get(busy));  // an active connection never expires
  t.expire(t0 + 1h);
  EXPECT_TRUE(t.get(busy));
  t.release(busy, t0 + 1h);
  // Idle time counts from the release, not from the add an hour earlier.
  t.expire(t0 + 1h + 30s);
  EXPECT_TRUE(t.get(busy));
  t.expire(t0 + 1h + 31s);
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace vb::capture
