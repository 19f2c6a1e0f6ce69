// What the controller needs from the desktop shell: events to the page, window operations and
// the tray. The program adapts the real shell to this; tests use a fake that records calls.
//
// Thread safety: every method may be called from any thread, also with the controller's state
// lock held (Emit, the tray item), so implementations must not call back into the controller
// synchronously.
#pragma once

#include "cmd/gui/views.h"
#include "internal/core/error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vb::gui {

struct Screen {
  int Width = 0, Height = 0;  // logical pixels
  bool Current = false;       // the screen the window is on
};

// The tray's start/stop item and the icon's tooltip.
class BoostTrayItem {
 public:
  virtual ~BoostTrayItem() = default;
  virtual void Set(const std::string& title, bool enabled) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
};

struct TrayEntry {
  std::string Title;    // empty: a separator
  std::string Tooltip;  // empty: none
  std::function<void()> Action;
  bool BoostItem = false;  // the start/stop item handed back through `ready`
};

struct TrayMenu {
  std::string Tooltip;
  std::function<void()> OnClick;  // left or double click on the icon
  std::vector<TrayEntry> Entries;
};

class Host {
 public:
  virtual ~Host() = default;
  // Sends a named event with one JSON payload to the page.
  virtual void Emit(const std::string& event, const json& payload) = 0;
  virtual void ShowWindow() = 0;  // show and restore from the minimised state
  virtual void HideWindow() = 0;
  // Asks the shell to close the window and end; it runs the close hook, then shutdown.
  virtual void Quit() = 0;
  virtual core::Result<std::vector<Screen>> Screens() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void Center() = 0;
  // Opens an http(s) address in the desktop user's default browser, without the program's
  // capture rights.
  virtual core::Error OpenURL(const std::string& url) = 0;
  // Shows the tray icon on the tray's own thread; `ready` runs there once the menu exists, or
  // with nullptr when the tray could not start.
  virtual void StartTray(TrayMenu menu,
                         std::function<void(std::shared_ptr<BoostTrayItem>)> ready) = 0;
  virtual void RemoveTray() = 0;
};

}  // namespace vb::gui
