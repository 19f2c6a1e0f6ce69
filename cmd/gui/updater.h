// Updates: the update view the page shows and the work behind it. Checking for a new release
// and replacing the program need the backend and the signed manifest; without a backend client
// there is nothing to check.
//
// Thread safety: the view is guarded by the controller's `mu` (see runtime.h).
#pragma once

#include "cmd/gui/runtime.h"

namespace vb::gui {

class Updates {
 public:
  explicit Updates(Runtime& rt) : rt_(rt) {}

  const UpdateView& viewLocked() const { return view_; }
  // This version may no longer be used: no session starts until the program is updated.
  bool requiredLocked() const { return view_.Required; }
  void setRequiredLocked(bool on) { view_.Required = on; }

  // Removes what an update left behind at the last start.
  void CleanupAfterUpdate();
  core::Error Check(const core::Context& ctx);

 private:
  [[maybe_unused]] Runtime& rt_;
  UpdateView view_;  // guarded by mu
};

}  // namespace vb::gui
