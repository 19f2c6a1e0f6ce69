#include "internal/backend/limiter.h"

#include <gtest/gtest.h>

namespace vb::backend {
namespace {

TEST(Limiter, BlocksAtTheLimitUntilTheWindowPasses) {
  Limiter l(10, 900);
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(l.Blocked("a", 1000 + i));
    l.Fail("a", 1000 + i);
  }
  EXPECT_FALSE(l.Blocked("a", 1009));
  l.Fail("a", 1009);
  auto wait = l.Blocked("a", 1010);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 1000 + 900 - 1010);
  EXPECT_FALSE(l.Blocked("b", 1010)) << "other keys are not affected";
  EXPECT_TRUE(l.Blocked("a", 1899));
  EXPECT_FALSE(l.Blocked("a", 1900)) << "the first failure left the window";
  l.Fail("a", 1900);
  EXPECT_TRUE(l.Blocked("a", 1900)) << "a new failure counts at once";
}

TEST(Limiter, MemoryStaysBounded) {
  Limiter l(3, 60, 100);
  for (int i = 0; i < 1000; ++i) l.Fail("k" + std::to_string(i), 5);
  EXPECT_LE(l.Keys(), 100u);
  l.Fail("victim", 5);
  l.Fail("victim", 5);
  l.Fail("victim", 5);
  EXPECT_TRUE(l.Blocked("victim", 6));
  // Old keys are forgotten once their failures leave the window.
  l.Fail("late", 100);
  EXPECT_LE(l.Keys(), 100u);
}

// SECURITY: a flood of made-up keys evicts only keys below their limit, never a locked one, and
// eviction does not depend on how full the table is.
TEST(Limiter, ALockedKeyOutlivesAFloodOfNewKeys) {
  Limiter l(3, 60, 100);
  for (int i = 0; i < 3; ++i) l.Fail("victim", 5);
  ASSERT_TRUE(l.Blocked("victim", 6));
  for (int i = 0; i < 100000; ++i) l.Fail("k" + std::to_string(i), 6 + i / 10000);
  EXPECT_LE(l.Keys(), 100u);
  EXPECT_TRUE(l.Blocked("victim", 30)) << "the flood made the table forget the lock";
  // Once its window has passed the key opens again and may go like any other.
  EXPECT_FALSE(l.Blocked("victim", 65));
  // With every key locked, a new key is not recorded rather than unlocking one.
  Limiter full(1, 60, 2);
  full.Fail("x", 1);
  full.Fail("y", 1);
  full.Fail("z", 1);
  EXPECT_TRUE(full.Blocked("x", 2));
  EXPECT_TRUE(full.Blocked("y", 2));
  EXPECT_EQ(full.Keys(), 2u);
}

}  // namespace
}  // namespace vb::backend
