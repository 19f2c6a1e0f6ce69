#include "internal/capture/awake.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vb::capture {
namespace {

using namespace std::chrono_literals;

TEST(AwakeKeeper, TicksOnlyWhileTrafficFlows) {
  awakeKeeper k(1ms, 300ms);
  k.Start();
  ASSERT_TRUE(testutil::Eventually([&] { return k.Parked(); }));
  EXPECT_EQ(k.Ticks(), 0u);  // no game traffic yet: nothing to keep awake

  k.Touch();
  ASSERT_TRUE(testutil::Eventually([&] { return k.Ticks() >= 3; }));
  // Touched again and again, it keeps ticking past the idle limit of the first Touch.
  auto until = std::chrono::steady_clock::now() + 400ms;
  while (std::chrono::steady_clock::now() < until) {
    k.Touch();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(k.Parked());

  // Silence: parked again after the idle limit, and no tick while parked.
  ASSERT_TRUE(testutil::Eventually([&] { return k.Parked(); }));
  uint64_t parkedAt = k.Ticks();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(k.Ticks(), parkedAt);
  k.Stop();
}

TEST(AwakeKeeper, EveryTouchOfAParkedKeeperWakesIt) {
  // The Touch may come while the thread is between its last look at the clock and its wait:
  // a lost wake-up would leave a game without the keeper until the next Touch. (The idle limit
  // is longer than a woken thread may wait for a CPU here, or it would rightly park again
  // without a tick.)
  awakeKeeper k(100us, 20ms);
  k.Start();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(testutil::Eventually([&] { return k.Parked(); })) << i;
    uint64_t before = k.Ticks();
    k.Touch();
    ASSERT_TRUE(testutil::Eventually([&] { return k.Ticks() > before; })) << i;
  }
}

TEST(AwakeKeeper, TouchFromManyThreadsAndStopWhileTicking) {
  awakeKeeper k(200us, 1s);
  k.Start();
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) k.Touch();
    });
  }
  senders.clear();
  ASSERT_TRUE(testutil::Eventually([&] { return k.Ticks() > 0; }));
  k.Stop();  // must not wait for the idle limit
  uint64_t stoppedAt = k.Ticks();
  k.Touch();  // after Stop: nothing runs, nothing breaks
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(k.Ticks(), stoppedAt);
}

TEST(AwakeKeeper, ZeroPeriodStartsNothing) {
  awakeKeeper k(0us, 1s);
  k.Start();
  k.Touch();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(k.Ticks(), 0u);
  EXPECT_FALSE(k.Parked());
}

}  // namespace
}  // namespace vb::capture
