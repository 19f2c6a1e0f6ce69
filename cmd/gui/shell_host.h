// The desktop shell as the controller's Host: events go to the bridge, window and tray calls to
// the shell. Thread safety: as shell::Shell — any thread.
#pragma once

#include "cmd/gui/host.h"
#include "internal/shell/shell.h"

namespace vb::gui {

class ShellHost : public Host {
 public:
  explicit ShellHost(shell::Shell& sh) : sh_(sh) {}
  void Emit(const std::string& event, const json& payload) override { sh_.Emit(event, payload); }
  void ShowWindow() override { sh_.Show(); }
  void HideWindow() override { sh_.Hide(); }
  void Quit() override { sh_.Quit(); }
  core::Result<std::vector<Screen>> Screens() override;
  void SetSize(int w, int h) override { sh_.SetSize(w, h); }
  void Center() override { sh_.Center(); }
  core::Error OpenURL(const std::string& url) override { return sh_.OpenURL(url); }
  void StartTray(TrayMenu menu, std::function<void(std::shared_ptr<BoostTrayItem>)> ready) override;
  void RemoveTray() override { sh_.RemoveTray(); }

 private:
  shell::Shell& sh_;
};

}  // namespace vb::gui
