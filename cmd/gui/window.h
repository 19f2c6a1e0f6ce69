// WindowControl: the window as the controller drives it — its size, and what closing it means:
// hide to the tray, or quit.
//
// Thread safety: every method may be called from any thread; the one field is atomic.
#pragma once

#include "cmd/gui/binder.h"
#include "cmd/gui/runtime.h"
#include "cmd/gui/settings_store.h"
#include "cmd/gui/tray.h"

#include <atomic>

namespace vb::gui {

class WindowControl {
 public:
  WindowControl(Runtime& rt, const SettingsStore& settings, TrayPresenter& tray)
      : rt_(rt), settings_(settings), tray_(tray) {}

  void ShowWindow();
  // Hides the window to the tray, or quits when closing means quitting.
  void CloseWindow();
  void QuitApp();
  // The shell asks before closing: true keeps the program running (the window is hidden).
  bool beforeClose();
  // Sizes the window for the screen it is on and centres it.
  void fitWindow();

  // Page methods: ShowWindow, CloseWindow, QuitApp.
  void Bind(Binder& b);

 private:
  bool trayOnClose() const;

  Runtime& rt_;
  const SettingsStore& settings_;
  TrayPresenter& tray_;
  std::atomic<bool> quitting_{false};
};

}  // namespace vb::gui
