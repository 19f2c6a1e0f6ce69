#include "internal/protocol/window.h"

#include <gtest/gtest.h>

namespace vb::protocol {
namespace {

TEST(Window, ZeroAndReplay) {
  Window w;
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(1));
  EXPECT_FALSE(w.Accept(1));
}

TEST(Window, UsableSpanIs1984) {
  Window w;
  EXPECT_TRUE(w.Accept(5000));
  EXPECT_FALSE(w.Accept(3016));
  EXPECT_TRUE(w.Accept(3017));
  EXPECT_FALSE(w.Accept(3017));
  EXPECT_FALSE(w.Accept(5000));
}

TEST(Window, OutOfOrderInsideWindowEachOnce) {
  Window w;
  ASSERT_TRUE(w.Accept(1000));
  for (uint64_t s : {999, 10, 500, 1001, 998, 64, 63, 65}) {
    EXPECT_TRUE(w.Accept(s)) << s;
    EXPECT_FALSE(w.Accept(s)) << s;
  }
}

TEST(Window, LargeJumpClearsRing) {
  Window w;
  ASSERT_TRUE(w.Accept(10));
  ASSERT_TRUE(w.Accept(10000));
  EXPECT_TRUE(w.Accept(9990));
  EXPECT_FALSE(w.Accept(10));
  // A number that shares a ring slot with an old accepted one is new after the jump.
  Window v;
  ASSERT_TRUE(v.Accept(100));
  ASSERT_TRUE(v.Accept(100 + 2048 * 3));
  EXPECT_TRUE(v.Accept(100 + 2048 * 2 + 200));
}

TEST(Window, SmallJumpClearsOnlyPassedWords) {
  Window w;
  ASSERT_TRUE(w.Accept(64));   // word 1
  ASSERT_TRUE(w.Accept(130));  // word 2: word 2 cleared, word 1 kept
  EXPECT_FALSE(w.Accept(64));
  ASSERT_TRUE(w.Accept(64 * 33 + 1));  // word 33 → slot 1 cleared
  EXPECT_FALSE(w.Accept(130));         // slot 2 still marks 130
  EXPECT_FALSE(w.Accept(64));          // too old now (≤ top − 1984)
}

}  // namespace
}  // namespace vb::protocol
