/*
 * A background thread alternates between short sleeps, while the last Touch is recent, and a wait
 * on the condition variable. Touch stores the time first and takes the lock only if it then finds
 * the thread parked.
 */
#include "internal/capture/awake.h"

#include <chrono>

namespace vb::capture {

awakeKeeper::awakeKeeper(core::Duration period, core::Duration idleAfter)
    : period_(period),
      idleNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(idleAfter).count()) {}

awakeKeeper::~awakeKeeper() { Stop(); }

int64_t awakeKeeper::nowNs() {
  // Never 0, which means "no Touch yet".
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() |
         1;
}

void awakeKeeper::Start() {
  // A second Start while the thread exists does nothing; after Stop has joined it, Start works
  // again.
  if (period_ <= core::Duration::zero() || thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void awakeKeeper::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void awakeKeeper::Touch() {
  last_.store(nowNs());
  if (!parked_.load()) return;
  {
    std::lock_guard lk(mu_);
    // Set under the lock so that the notify cannot fall between the waiter's check of touched_ and
    // its sleep.
    touched_ = true;
  }
  cv_.notify_one();
}

void awakeKeeper::loop(std::stop_token st) {
  auto fresh = [this] {
    int64_t last = last_.load();
    return last != 0 && nowNs() - last < idleNs_;
  };
  while (!st.stop_requested()) {
    if (fresh()) {
      // The tick itself is the work: a sleep this short keeps the CPU from going deep idle.
      std::this_thread::sleep_for(period_);
      ticks_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::unique_lock lk(mu_);
    parked_.store(true);
    if (!fresh()) cv_.wait(lk, st, [this] { return touched_; });
    touched_ = false;
    parked_.store(false);
  }
}

}  // namespace vb::capture
