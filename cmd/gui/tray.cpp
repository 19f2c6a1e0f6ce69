// The tray icon and what closing the window means: hide to the tray, or quit.
#include "cmd/gui/app.h"

namespace vb::gui {

// The window's size, and the smaller one for screens that cannot hold it with room to spare.
static constexpr int kWidth = 1280, kHeight = 820;
static constexpr int kSmallWidth = 1080, kSmallHeight = 700;
// Room left around the window (taskbar, title bars of other windows), logical pixels.
static constexpr int kSpareWidth = 40, kSpareHeight = 80;

void App::startTray() {
  Host* h = host_.load();
  if (!h) return;
  TrayMenu m;
  m.Tooltip = "Vorna Zever";
  m.OnClick = [this] { ShowWindow(); };
  m.Entries = {
      {"Открыть Vorna Zever", "", [this] { ShowWindow(); }, false},
      {"Погнали", "Включить ускорение выбранной игры", [this] { trayToggleBoost(); }, true},
      {"", "", nullptr, false},
      {"Выход", "Закрыть Vorna Zever и отключить ускорение", [this] { QuitApp(); }, false},
  };
  h->StartTray(std::move(m), [this](std::shared_ptr<TrayItem> item) {
    if (!item) {
      // Hiding the window without an icon would leave the user no way back to it.
      trayFailed_.store(true);
      log.Warn("значок в трее не запустился: крестик закрывает программу");
      return;
    }
    trayBoost.store(std::move(item));
    Status s;
    {
      std::lock_guard lk(mu);
      s = status;
    }
    updateTray(s);
  });
}

void App::updateTray(const Status& s) {
  auto item = trayBoost.load();
  if (!item) return;
  if (s.State == "active") {
    item->Set("Остановить ускорение", true);
    item->SetTooltip("Vorna Zever — ускорение включено");
  } else if (s.State == "starting" || s.State == "stopping") {
    item->Set("Подождите…", false);
  } else {
    item->Set("Погнали", true);
    item->SetTooltip("Vorna Zever");
  }
}

void App::trayToggleBoost() {
  std::string state;
  {
    std::lock_guard lk(mu);
    state = status.State;
  }
  // The tray thread never waits for a boost to start or stop.
  go("tray", [this, state] {
    if (state == "active") {
      Stop();
    } else if (Start().second) {
      ShowWindow();
    }
  });
}

bool App::trayOnClose() {
  if (trayFailed_.load()) return false;
  std::lock_guard lk(mu);
  return !settingsLoaded || !settings.NoTray;
}

void App::ShowWindow() {
  if (Host* h = host_.load()) h->ShowWindow();
}

void App::CloseWindow() {
  if (trayOnClose()) {
    if (Host* h = host_.load()) h->HideWindow();
    return;
  }
  QuitApp();
}

void App::QuitApp() {
  quitting.store(true);
  Host* h = host_.load();
  if (!h) return;
  if (!trayRemoved_.exchange(true)) h->RemoveTray();
  h->Quit();
}

bool App::beforeClose() {
  if (quitting.load() || !trayOnClose()) return false;
  if (Host* h = host_.load()) h->HideWindow();
  return true;
}

void App::fitWindow() {
  Host* h = host_.load();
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
