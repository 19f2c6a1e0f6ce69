// The native side of the shell: window, tray and notifications over GTK3, WebKitGTK 4.1,
// libayatana-appindicator3 and libnotify (native_gtk.cpp), or stand-ins that report why they
// are missing when the build has no GTK (native_none.cpp).
//
// Internal to the shell. Thread safety: everything here runs on the window thread only; the
// Shell facade brings calls there through UiLoop.
#pragma once

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/shell/shell.h"
#include "internal/shell/ui_loop.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vb::shell {

struct WindowEvents {
  std::function<void()> pageLoaded;
  std::function<void()> closeRequested;                  // the user closed the window
  std::function<void(const std::string&)> openExternal;  // a link to another site
};

class NativeWindow {
 public:
  // Starts GTK (once per process) and makes the window, hidden. `origin` is the page's own
  // origin: navigation elsewhere goes to openExternal instead.
  static core::Result<std::unique_ptr<NativeWindow>> Open(const Options& o, std::string origin,
                                                          WindowEvents ev, core::Logger log);
  ~NativeWindow();

  void Load(const std::string& url);
  void Show();
  void Hide();
  void Minimize();
  void StartDrag();
  void ToggleMaximize();
  void SetSize(int w, int h);
  std::pair<int, int> Size();
  void Center();
  std::vector<Screen> Screens();

  // The wake-up for UiLoop::Begin: makes GTK's main loop drain `loop` soon.
  static std::function<void()> Waker(const std::shared_ptr<UiLoop>& loop);
  // Runs GTK's main loop until StopLoop.
  void RunLoop();
  void StopLoop();

  struct Impl;

 private:
  explicit NativeWindow(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
};

// Needs GTK started (a window open).
class NativeTray {
 public:
  static core::Result<std::unique_ptr<NativeTray>> Open(const std::vector<uint8_t>& iconPNG,
                                                        const std::string& tooltip,
                                                        std::vector<TrayMenuItem> items,
                                                        core::Logger log);
  ~NativeTray();  // removes the icon
  void SetTooltip(const std::string& t);
  void SetItems(std::vector<TrayMenuItem> items);
  void UpdateItem(const std::string& id, const std::string& label, bool enabled,
                  const std::string& tooltip);
  // The picture file the indicator's icon name stands for in its icon folder (what a tray host
  // will show); empty when the name is a themed one.
  std::string IconFile() const;

  struct Impl;

 private:
  explicit NativeTray(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
};

// Needs GTK's main loop for activations.
class NativeNotifier {
 public:
  static core::Result<std::unique_ptr<NativeNotifier>> Open(const std::string& appName,
                                                            NotificationHandler onActivate,
                                                            core::Logger log);
  ~NativeNotifier();  // closes what it showed
  core::Error Send(const Notification& n);

  struct Impl;

 private:
  explicit NativeNotifier(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vb::shell
