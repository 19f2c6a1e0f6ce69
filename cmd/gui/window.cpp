#include "cmd/gui/window.h"

namespace vb::gui {

// The window's size, and the smaller one for screens that cannot hold it with room to spare.
static constexpr int kWidth = 1280, kHeight = 820;
static constexpr int kSmallWidth = 1080, kSmallHeight = 700;
// Room left around the window (taskbar, title bars of other windows), logical pixels.
static constexpr int kSpareWidth = 40, kSpareHeight = 80;

bool WindowControl::trayOnClose() const {
  if (tray_.failed()) return false;
  return settings_.trayOnClose();
}

void WindowControl::ShowWindow() {
  if (Host* h = rt_.host()) h->ShowWindow();
}

void WindowControl::CloseWindow() {
  if (trayOnClose()) {
    if (Host* h = rt_.host()) h->HideWindow();
    return;
  }
  QuitApp();
}

void WindowControl::QuitApp() {
  quitting_.store(true);
  Host* h = rt_.host();
  if (!h) return;
  tray_.remove(h);
  h->Quit();
}

bool WindowControl::beforeClose() {
  if (quitting_.load() || !trayOnClose()) return false;
  if (Host* h = rt_.host()) h->HideWindow();
  return true;
}

void WindowControl::fitWindow() {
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

void WindowControl::Bind(Binder& b) {
  b.Method("ShowWindow", [this] { ShowWindow(); });
  b.Method("CloseWindow", [this] { CloseWindow(); });
  b.Method("QuitApp", [this] { QuitApp(); });
}

}  // namespace vb::gui
