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

}  // namespace
}  // namespace vb::backend
