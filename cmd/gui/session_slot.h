// SessionSlot: one boost session and the key it was started for — the game session, the
// browser session and the voice session are each one slot, brought in line with what should run
// by the same Reconcile.
//
//   SlotPlan p{.Wanted = true, .Key = "s1|best", .Targets = t, .Start = [&] { return start(); }};
//   core::Error err = slot.Reconcile(lk, std::move(p));  // lk holds the boost part's mu_
//
// Thread safety: the fields are guarded by the boost part's `mu_` (see runtime.h); Reconcile runs
// under `opMu`, so one slot is never reconciled twice at once.
#pragma once

#include "internal/booster/types.h"
#include "internal/core/error.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vb::gui {

using SessionPtr = std::shared_ptr<booster::BoostSession>;

// What should run in a slot.
struct SlotPlan {
  bool Wanted = false;  // a session should run
  std::string Key;      // what it runs for: a running session with another key is replaced
  // Why a wanted session cannot run; the session that no longer fits is stopped all the same.
  core::Error Refuse;
  booster::Targets Targets;  // handed to a running session whose key still fits
  // Starts the session; called without `mu_`.
  std::function<core::Result<SessionPtr>()> Start;
};

class SessionSlot {
 public:
  SessionPtr currentLocked() const { return session_; }
  const std::string& keyLocked() const { return key_; }
  // Empties the slot when it still holds `x` (an end handler's identity check).
  bool releaseLocked(const SessionPtr& x);
  // Empties the slot and hands its session over (for the caller to stop without `mu_`).
  SessionPtr takeLocked();

  // Stops a session that no longer fits the plan, then retargets the one that does or starts
  // a new one. `lk` holds `mu_` on entry and on return; it is released for every stop, start and
  // retarget.
  core::Error Reconcile(std::unique_lock<std::mutex>& lk, SlotPlan plan);

 private:
  SessionPtr session_;  // guarded by the boost part's mu_
  std::string key_;     // guarded by the boost part's mu_
};

}  // namespace vb::gui
