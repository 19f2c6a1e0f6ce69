// TrayPresenter: the tray icon — its menu, and the start/stop item and tooltip that follow the
// boost status.
//
// Thread safety: the tray item is an atomic because the tray's own thread hands it over while
// other threads show statuses; `show` may be called with the boost part's lock held.
#pragma once

#include "cmd/gui/host.h"

#include <atomic>
#include <functional>
#include <memory>

namespace vb::gui {

class TrayPresenter {
 public:
  // What the menu's entries do.
  struct Actions {
    std::function<void()> open, toggleBoost, quit;
    std::function<Status()> status;  // the current status, once the menu exists
    std::function<void()> failed;    // the icon could not be shown
  };

  // Shows the icon; does nothing without a host.
  void start(Host* host, Actions actions);
  // The start/stop item and the tooltip for this status.
  void show(const Status& s);
  // Takes the icon away, once.
  void remove(Host* host);
  // The icon could not be shown: closing the window must then quit, not hide.
  bool failed() const { return failed_.load(); }

 private:
  std::atomic<std::shared_ptr<BoostTrayItem>> boostItem_;
  std::atomic<bool> removed_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace vb::gui
