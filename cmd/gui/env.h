// EnvCache: what the page's `env` says about this computer — whether the program holds its
// capture rights and whether packet diversion can work here — kept between readings.
//
// Finding out means reading files (the process status, the netfilter targets, the kernel's
// module lists, the PATH), which is too slow to do on every State under `mu`. The capture rights
// cannot change while the program runs and are read once; diversion (iptables installed, the
// NFQUEUE module loaded) may change and is read again when the last reading is older than
// kEnvRefresh on the controller's clock.
//
//   EnvCache env(deps, clock);
//   env.refresh();           // with no controller lock held: may read files
//   Reading r = env.get();   // any thread, any lock: never reads files
//
// Thread safety: every method may be called from any thread; refresh() must not be called with
// `mu` held (the lock order: runtime.h).
#pragma once

#include "cmd/gui/deps.h"

#include <mutex>

namespace vb::gui {

// How old a reading may get before the next caller reads the system again.
inline constexpr core::Duration kEnvRefresh = std::chrono::seconds(5);

class EnvCache {
 public:
  struct Reading {
    bool admin = false;      // the process holds its capture rights
    bool windivert = false;  // packet diversion can work here
  };

  EnvCache(const Deps& deps, const core::Clock& clock) : deps_(deps), clock_(clock) {}

  // Reads the system unless the last reading is younger than kEnvRefresh. Concurrent callers
  // wait for one reading instead of each making their own.
  void refresh();
  // The last reading; all false before the first one.
  Reading get() const;

 private:
  const Deps& deps_;
  const core::Clock& clock_;
  std::mutex readMu_;       // one reader of the system at a time
  mutable std::mutex mu_;   // a leaf: held only to copy the fields below
  bool read_ = false;       // guarded by mu_
  Reading last_;            // guarded by mu_
  core::TimePoint readAt_;  // guarded by mu_
};

}  // namespace vb::gui
