#include "internal/core/clock.h"

namespace vb::core {

namespace {
class Steady : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint t) const override {
    auto now = Now();
    if (t <= now) return !ctx.Done();
    return !ctx.Wait(t - now);
  }
};
}  // namespace

const Clock& SystemClock() {
  static const Steady c;
  return c;
}

// Starts far from the steady clock's epoch so code that subtracts durations from "now" never
// underflows.
FakeClock::FakeClock() : now_(TimePoint() + std::chrono::hours(24 * 365)) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::SleepUntil(const Context& ctx, TimePoint t) const {
  // Registered before taking mu_: a context that is already done runs the callback inline.
  auto cancelled = std::make_shared<bool>(false);
  auto stop = ctx.AfterFunc([this, cancelled] {
    {
      std::lock_guard l(mu_);
      *cancelled = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return *cancelled || now_ >= t; });
  --sleepers_;
  bool ok = !*cancelled;
  lk.unlock();
  stop.Stop();
  return ok;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return sleepers_ >= n; });
}

}  // namespace vb::core
