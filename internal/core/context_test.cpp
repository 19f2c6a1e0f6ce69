/*
 * Exercises contexts through real threads and short real deadlines, then the fake clock's
 * sleepers, whose time moves only by Advance(). The checks cover the direction of cancellation,
 * the reason that is kept, inherited deadlines and callbacks that run or are withdrawn. Threads
 * are joined before their results are checked, except where a sleeper must still be asleep.
 */
#include "internal/core/clock.h"
#include "internal/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vb::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().is(ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  // The earlier cancelChild() left the parent usable, so it can still take a new child and pass
  // its own cancel on.
  auto [child2, cancel2] = Context::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2.Done());
  // A child of a cancelled parent is born cancelled.
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancel2();
  cancelLate();
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_TRUE(ctx.Err().is(ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(ctx.Err().is(ErrDeadlineExceeded));  // the first reason sticks
  // A deadline already in the past is applied while the context is being created, so no wait is
  // needed before Done().
  auto [past, c2] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past.Done());
  c2();
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [p, cp] = Context::WithTimeout(Context::Background(), 1s);
  auto [c, cc] = Context::WithTimeout(p, 1h);
  ASSERT_TRUE(c.GetDeadline().has_value());
  // The child asked for 1 h but reports exactly the parent's time point, not a recomputed one.
  EXPECT_EQ(*c.GetDeadline(), *p.GetDeadline());
  cc();
  cp();
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  // Named, not bound: lambdas below capture them, which a structured binding cannot offer to
  // every compiler we check with.
  auto made = Context::WithCancel(Context::Background());
  Context& ctx = made.first;
  auto& cancel = made.second;
  std::atomic<int> ran{0}, stopped{0};
  auto a = ctx.AfterFunc([&] { ++ran; });
  auto b = ctx.AfterFunc([&] { ++stopped; });
  EXPECT_TRUE(b.Stop());
  std::jthread t([&] { cancel(); });
  t.join();
  // The reason is already set, so this second cancel returns early and ran stays at 1.
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped, 0);
  // Cancel has already taken this callback out of the map, so there is nothing left to withdraw.
  EXPECT_FALSE(a.Stop());
  // Registration on a done context runs at once.
  auto c = ctx.AfterFunc([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, WaitIsWokenByCancel) {
  auto made = Context::WithCancel(Context::Background());
  Context& ctx = made.first;
  auto& cancel = made.second;
  // Either order passes: if the cancel comes first, WaitDone() sees the reason before it would
  // block.
  std::jthread t([&] { ctx.WaitDone(); });
  cancel();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(FakeClock, SleepersWakeOnAdvanceOrCancel) {
  FakeClock clk;
  auto made = Context::WithCancel(Context::Background());
  Context& ctx = made.first;
  auto& cancel = made.second;
  std::atomic<int> woke{0};
  std::atomic<bool> result{false};
  std::jthread t([&] {
    result = clk.Sleep(ctx, 10s);
    ++woke;
  });
  // Sleep() fixes its wake time from Now(), so advancing before the thread is registered could
  // push that time later and leave it asleep.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  clk.Advance(9s);
  // Real time, giving a sleeper woken too soon at 9 of 10 s the chance to show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 0);
  // Now exactly 10 s have passed, and reaching the wake time is enough.
  clk.Advance(1s);
  t.join();
  EXPECT_TRUE(result);
  std::jthread t2([&] { result = clk.Sleep(ctx, 10s); });
  // The first sleeper left the count before its thread was joined, so this waits for the second
  // one.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  cancel();
  t2.join();
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace vb::core
