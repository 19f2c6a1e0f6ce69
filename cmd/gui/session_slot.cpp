#include "cmd/gui/session_slot.h"

namespace vb::gui {

bool SessionSlot::releaseLocked(const SessionPtr& x) {
  if (!x || session_ != x) return false;
  session_ = nullptr;
  key_.clear();
  return true;
}

SessionPtr SessionSlot::takeLocked() {
  key_.clear();
  return std::exchange(session_, nullptr);
}

core::Error SessionSlot::Reconcile(std::unique_lock<std::mutex>& lk, SlotPlan plan) {
  SessionPtr cur = session_;
  if (cur && (!plan.Wanted || key_ != plan.Key)) {
    // Emptied before the stop: an end handler that sees the session finish meanwhile must not
    // take a replaced session for one that ended by itself.
    releaseLocked(cur);
    lk.unlock();
    cur->Stop();
    lk.lock();
    cur = nullptr;
  }
  if (!plan.Wanted) return {};
  if (plan.Refuse) return plan.Refuse;
  lk.unlock();
  if (cur) {
    core::Error err = cur->SetTargets(plan.Targets);
    lk.lock();
    return err;
  }
  auto started = plan.Start();
  lk.lock();
  if (!started) return started.error();
  session_ = *started;
  key_ = plan.Key;
  return {};
}

}  // namespace vb::gui
