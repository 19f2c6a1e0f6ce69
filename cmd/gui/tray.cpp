/*
 * Builds the tray menu and rewrites its start/stop entry and tooltip from each boost status it is
 * given. The item arrives through a callback, so a status shown earlier is dropped and the
 * callback catches up by asking for the current one. A missing item sets a flag instead, and a
 * second flag limits removal to one.
 */
#include "cmd/gui/tray.h"

namespace vb::gui {

void TrayPresenter::start(Host* host, Actions a) {
  if (!host) return;
  TrayMenu m;
  m.Tooltip = "Vorna Zever";
  m.OnClick = a.open;
  m.Entries = {
      {"Открыть Vorna Zever", "", a.open, false},
      {"Погнали", "Включить ускорение выбранной игры", a.toggleBoost, true},
      {"", "", nullptr, false},
      {"Выход", "Закрыть Vorna Zever и отключить ускорение", a.quit, false},
  };
  host->StartTray(std::move(m), [this, status = a.status,
                                 failed = a.failed](std::shared_ptr<BoostTrayItem> item) {
    if (!item) {
      failed_.store(true);
      if (failed) failed();
      return;
    }
    // Stored before the call below, because show returns at once while there is no item.
    boostItem_.store(std::move(item));
    show(status());
  });
}

void TrayPresenter::show(const Status& s) {
  auto item = boostItem_.load();
  if (!item) return;
  if (s.State == "active") {
    item->Set("Остановить ускорение", true);
    if (s.Health == "stranded") {
      item->SetTooltip("Vorna Zever — сервер не отвечает");
    } else if (s.Health == "direct") {
      item->SetTooltip("Vorna Zever — игра идёт напрямую, без ускорения");
    } else {
      item->SetTooltip("Vorna Zever — ускорение включено");
    }
  } else if (s.State == "starting" || s.State == "stopping") {
    item->Set("Подождите…", false);
  } else {
    item->Set("Погнали", true);
    item->SetTooltip("Vorna Zever");
  }
}

void TrayPresenter::remove(Host* host) {
  // The host is tested first, so a null host does not use up the one removal.
  if (host && !removed_.exchange(true)) host->RemoveTray();
}

}  // namespace vb::gui
