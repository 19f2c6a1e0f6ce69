#include "cmd/gui/env.h"

namespace vb::gui {

void EnvCache::refresh() {
  std::lock_guard r(readMu_);
  bool first = false;
  Reading next;
  {
    std::lock_guard lk(mu_);
    if (read_ && clock_.Now() - readAt_ < kEnvRefresh) return;
    first = !read_;
    next = last_;
  }
  if (first) next.admin = deps_.admin && deps_.admin();
  next.windivert = deps_.winDivertPresent && deps_.winDivertPresent();
  const auto at = clock_.Now();
  std::lock_guard lk(mu_);
  last_ = next;
  readAt_ = at;
  read_ = true;
}

EnvCache::Reading EnvCache::get() const {
  std::lock_guard lk(mu_);
  return last_;
}

}  // namespace vb::gui
