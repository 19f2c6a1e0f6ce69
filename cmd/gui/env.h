// What the page is told about this computer, read off the controller's locks: whether the
// program holds its capture rights and whether packet diversion can work here (EnvCache), and
// which programs are running (RunningNames) — kept between readings.
//
// Finding out means reading files (the process status, the netfilter targets, the kernel's
// module lists, the PATH, /proc), which is too slow to do on every State. The capture rights
// cannot change while the program runs and are read once; diversion (iptables installed, the
// NFQUEUE module loaded) may change and is read again when the last reading is older than
// kEnvRefresh on the controller's clock; the running programs when theirs is older than
// kRunningRefresh.
//
//   EnvCache env(deps, clock);
//   env.refresh();           // with no part's lock held: may read files
//   Reading r = env.get();   // any thread, any lock: never reads files
//
// Thread safety: every method may be called from any thread; refresh() must not be called with
// a part's lock held (the lock order: runtime.h).
#pragma once

#include "cmd/gui/deps.h"

#include <functional>
#include <mutex>

namespace vb::gui {

// How old a reading may get before the next caller reads the system again.
inline constexpr core::Duration kEnvRefresh = std::chrono::seconds(5);
// The running flags of the games and applications lag the system by at most this (the ticker
// refreshes them every second; a State asked for in between reads them again once this is up).
inline constexpr core::Duration kRunningRefresh = std::chrono::seconds(1);

// A value read from the system at most once per period and handed out between readings.
// Concurrent refreshers wait for one reading instead of each making their own.
template <class T>
class Cached {
 public:
  // `read` gets the last value and whether this is the first reading.
  using Read = std::function<T(const T& last, bool first)>;

  Cached(const core::Clock& clock, core::Duration period, Read read)
      : clock_(clock), period_(period), read_(std::move(read)) {}

  // Reads the system unless the last reading is younger than the period.
  void refresh() {
    std::lock_guard r(readMu_);
    bool first = false;
    T last;
    {
      std::lock_guard lk(mu_);
      if (done_ && clock_.Now() - readAt_ < period_) return;
      first = !done_;
      last = value_;
    }
    T next = read_(last, first);
    const auto at = clock_.Now();
    std::lock_guard lk(mu_);
    value_ = std::move(next);
    readAt_ = at;
    done_ = true;
  }
  // The last reading; a default T before the first one.
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  const core::Clock& clock_;
  const core::Duration period_;
  const Read read_;
  std::mutex readMu_;       // one reader of the system at a time
  mutable std::mutex mu_;   // a leaf: held only to copy the fields below
  bool done_ = false;       // guarded by mu_
  T value_{};               // guarded by mu_
  core::TimePoint readAt_;  // guarded by mu_
};

class EnvCache {
 public:
  struct Reading {
    bool admin = false;      // the process holds its capture rights
    bool windivert = false;  // packet diversion can work here
  };

  EnvCache(const Deps& deps, const core::Clock& clock);
  void refresh() { cache_.refresh(); }
  // The last reading; all false before the first one.
  Reading get() const { return cache_.get(); }

 private:
  Cached<Reading> cache_;
};

// The running programs' file names, lower case (empty when they cannot be listed).
class RunningNames {
 public:
  RunningNames(const Deps& deps, const core::Clock& clock);
  void refresh() { cache_.refresh(); }
  procs::NameSet get() const { return cache_.get(); }

 private:
  Cached<procs::NameSet> cache_;
};

// Reads the running programs now (no cache): empty when they cannot be listed.
procs::NameSet readRunning(const Deps& deps);

}  // namespace vb::gui
