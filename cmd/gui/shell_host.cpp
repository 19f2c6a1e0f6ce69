/*
 * Passes the controller's screen and tray requests on to the desktop shell and turns the answers
 * into the controller's own types. StartTray translates the menu entries, then hands back through
 * its callback a small item that remembers the entry's id, so later status changes reach the same
 * menu line. That item holds the shell by reference, so the shell must outlive it.
 */
#include "cmd/gui/shell_host.h"

#include "internal/install/install.h"

namespace vb::gui {

namespace {

// The start/stop item keeps its tooltip; only its title and enabled flag follow the status.
class ShellBoostTrayItem : public BoostTrayItem {
 public:
  ShellBoostTrayItem(shell::Shell& sh, std::string id, std::string tooltip)
      : sh_(sh), id_(std::move(id)), tooltip_(std::move(tooltip)) {}
  void Set(const std::string& title, bool enabled) override {
    sh_.UpdateTrayItem(id_, title, enabled, tooltip_);
  }
  void SetTooltip(const std::string& t) override { sh_.SetTrayTooltip(t); }

 private:
  shell::Shell& sh_;
  std::string id_, tooltip_;
};

}  // namespace

core::Result<std::vector<Screen>> ShellHost::Screens() {
  auto s = sh_.Screens();
  if (!s) return core::Fail(s.error());
  std::vector<Screen> out;
  for (const auto& x : *s) out.push_back({x.Width, x.Height, x.Current});
  return out;
}

void ShellHost::StartTray(TrayMenu menu,
                          std::function<void(std::shared_ptr<BoostTrayItem>)> ready) {
  std::vector<shell::TrayMenuItem> items;
  std::string boostId, boostTip;
  int n = 0;
  for (auto& e : menu.Entries) {
    shell::TrayMenuItem it;
    // Separators use up a number too: title, separator, title become item0, item1 and item2, so an
    // id follows the entry's position.
    it.ID = "item" + std::to_string(n++);
    if (e.Title.empty()) {
      it.Separator = true;
    } else {
      it.Label = e.Title;
      it.Tooltip = e.Tooltip;
      it.OnClick = e.Action;
    }
    if (e.BoostItem) {
      boostId = it.ID;
      boostTip = e.Tooltip;
    }
    items.push_back(std::move(it));
  }
  // An indicator has no click of its own; the menu's first item opens the window.
  auto png = install::IconPNG(64);
  // A failed start is reported as a null item, so the callback has to check for one.
  if (auto err = sh_.StartTray({png.begin(), png.end()}, menu.Tooltip, std::move(items))) {
    ready(nullptr);
    return;
  }
  if (!boostId.empty()) ready(std::make_shared<ShellBoostTrayItem>(sh_, boostId, boostTip));
}

}  // namespace vb::gui
