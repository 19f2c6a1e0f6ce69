// Clock: the source of time for timers, expiries and measurements, injectable for tests.
//
// Production code takes a `const Clock&` (SystemClock() by default); tests pass a FakeClock
// and move time with Advance(), so a 10-second ticket cadence is tested without sleeping.
// Sleep() waits until the clock reaches a point or the context is done, whichever is first.
// Thread safety: both clocks may be used from any thread.
#pragma once

#include "internal/core/context.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vb::core {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits until Now() >= t or ctx is done. Returns false when ctx ended the wait.
  virtual bool SleepUntil(const Context& ctx, TimePoint t) const = 0;
  bool Sleep(const Context& ctx, Duration d) const { return SleepUntil(ctx, Now() + d); }
};

// The steady clock of the machine.
const Clock& SystemClock();

// A clock that moves only when told. Sleepers wake when Advance() passes their time.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint t) const override;
  void Advance(Duration d);
  // Number of threads currently inside SleepUntil (lets tests wait for a timer to be armed).
  int Sleepers() const;
  // Blocks (really) until at least n threads sleep on this clock, or about 5 s passed.
  bool WaitForSleepers(int n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  mutable int sleepers_ = 0;
};

// Wall-clock time, for log lines and expiry times shown to people.
using WallTime = std::chrono::system_clock::time_point;

}  // namespace vb::core
