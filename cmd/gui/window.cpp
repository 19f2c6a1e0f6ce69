// The window as the controller drives it: its size, and what closing it means — hide to the
// tray, or quit — plus the tray menu's actions.
#include "cmd/gui/app.h"

namespace vb::gui {

// The window's size, and the smaller one for screens that cannot hold it with room to spare.
static constexpr int kWidth = 1280, kHeight = 820;
static constexpr int kSmallWidth = 1080, kSmallHeight = 700;
// Room left around the window (taskbar, title bars of other windows), logical pixels.
static constexpr int kSpareWidth = 40, kSpareHeight = 80;

void App::trayToggleBoost() {
  std::string state;
  {
    std::lock_guard lk(rt_.mu());
    state = boost_.statusLocked().State;
  }
  // The tray thread never waits for a boost to start or stop.
  rt_.go("tray", [this, state] {
    if (state == "active") {
      Stop();
    } else if (Start().second) {
      ShowWindow();
    }
  });
}

bool App::trayOnClose() {
  std::lock_guard lk(rt_.mu());
  return !settingsLoaded_ || !settings_.NoTray;
}

void App::ShowWindow() {
  if (Host* h = rt_.host()) h->ShowWindow();
}

void App::CloseWindow() {
  if (trayOnClose()) {
    if (Host* h = rt_.host()) h->HideWindow();
    return;
  }
  QuitApp();
}

void App::QuitApp() {
  quitting_.store(true);
  Host* h = rt_.host();
  if (!h) return;
  tray_.remove(h);
  h->Quit();
}

bool App::beforeClose() {
  if (quitting_.load() || !trayOnClose()) return false;
  if (Host* h = rt_.host()) h->HideWindow();
  return true;
}

void App::fitWindow() {
  Host* h = rt_.host();
  if (!h) return;
  int w = kWidth, ht = kHeight;
  if (auto screens = h->Screens()) {
    for (const auto& s : *screens) {
      if (!s.Current) continue;
      if (s.Height < ht + kSpareHeight || s.Width < w + kSpareWidth) {
        w = kSmallWidth;
        ht = kSmallHeight;
      }
    }
  }
  h->SetSize(w, ht);
  h->Center();
}

}  // namespace vb::gui
