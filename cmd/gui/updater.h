// Updates: the update view the page shows and the work behind it. Checking for a new release
// and replacing the program need the backend and the signed manifest; without a backend client
// there is nothing to check.
//
// Thread safety: the view is guarded by the part's own `mu_` (see runtime.h for the order).
#pragma once

#include "cmd/gui/runtime.h"

namespace vb::gui {

class Updates {
 public:
  explicit Updates(Runtime& rt) : rt_(rt) {}

  UpdateView view() const {
    std::lock_guard lk(mu_);
    return view_;
  }
  // This version may no longer be used: no session starts until the program is updated.
  bool required() const {
    std::lock_guard lk(mu_);
    return view_.Required;
  }
  // Marks this version unusable; answers the view to send to the page.
  UpdateView setRequired(bool on) {
    std::lock_guard lk(mu_);
    view_.Required = on;
    return view_;
  }

  // Removes what an update left behind at the last start.
  void CleanupAfterUpdate();
  core::Error Check(const core::Context& ctx);

 private:
  friend struct AppPeer;
  [[maybe_unused]] Runtime& rt_;
  mutable std::mutex mu_;
  UpdateView view_;  // guarded by mu_
};

}  // namespace vb::gui
