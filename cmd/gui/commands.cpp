// The boost's page methods: Start, Stop, the server test, and the commands that change what is
// boosted. Each change is made while the boost is off where a running boost would not follow it,
// saved, and, where a running session may be affected, followed by a reconcile. Each command
// answers with the fresh State (added by the binder).
#include "cmd/gui/boost.h"

namespace vb::gui {

// The idle check and the change share one hold of mu_, so boosting_, read under the same lock in
// DeleteGame, cannot be seen idle and then flip before the change is made. The change therefore
// runs with mu_ held, and a refusal returns before it has touched anything.
core::Error BoostControl::whileIdle(const std::function<core::Error()>& change) {
  std::lock_guard lk(mu_);
  if (auto e = requireIdleLocked()) return e;
  return change();
}

// Any error from the idle check, the validation or the save ends the command before Reconcile, so
// sessions keep running on what they had. With requireIdle, mu_ is already released when Reconcile
// runs; without it, the change runs with no lock taken here.
core::Error BoostControl::changeAndReconcile(const std::function<core::Error()>& change,
                                             bool requireIdle) {
  if (auto err = requireIdle ? whileIdle(change) : change()) return err;
  return Reconcile();
}

core::Error BoostControl::SelectGame(const std::string& id) {
  return whileIdle([&] {
    if (!visibleGame(id)) return core::Error::New("игра не найдена");
    return settings_.SetSelectedGame(id);
  });
}

// Needs a reconcile even though the boost is off, because application sessions can run without it
// and depend on the selected server.
core::Error BoostControl::SelectServer(const std::string& id) {
  return changeAndReconcile(
      [&] {
        if (!servers_.Snapshot().find(settings_.Snapshot(), id)) {
          return core::Error::New("сервер не найден");
        }
        return settings_.SetSelectedServer(id);
      },
      true);
}

core::Error BoostControl::SetMode(const std::string& mode) {
  return changeAndReconcile(
      [&] {
        // Parsing is exact: "best" is accepted, while "Best" and an empty string give no mode and
        // leave the settings alone.
        auto m = tunnel::ParseMode(mode);
        if (!m) return core::Error::New("неизвестный режим");
        return settings_.SetMode(*m);
      },
      true);
}

core::Error BoostControl::SetTunnelTCP(bool on) {
  return whileIdle([&] { return settings_.SetTunnelTCP(on); });
}

core::Error BoostControl::SetPUBGLobby(bool on) {
  return whileIdle([&] { return settings_.SetPUBGLobby(on); });
}

core::Error BoostControl::SetAutoRoute(bool on) {
  return whileIdle([&] { return settings_.SetAutoRoute(on); });
}

core::Error BoostControl::SaveGame(const settings::CustomGame&) {
  return core::Error::New("добавление своих игр пока недоступно");
}

core::Error BoostControl::SaveApp(const settings::CustomGame&) {
  return core::Error::New("добавление своих приложений пока недоступно");
}

// Narrower than whileIdle: only the game being boosted is protected. While "cs2" is boosted,
// deleting "cs2" gives ErrNotIdle and deleting "custom-123" goes through.
core::Error BoostControl::DeleteGame(const std::string& id) {
  std::lock_guard lk(mu_);
  if (boosting_ && status_.Game == id) return ErrNotIdle;
  return settings_.DeleteGame(id);
}

// Allowed during a boost; the reconcile afterwards brings running sessions in line with the
// shorter list.
core::Error BoostControl::DeleteApp(const std::string& id) {
  return changeAndReconcile([&] { return settings_.DeleteApp(id); }, false);
}

core::Error BoostControl::SetAppEnabled(const std::string& id, bool on) {
  return changeAndReconcile(
      [&] {
        bool known = false;
        // The id must be in the list for switching off as well as on, so an unknown id never
        // reaches the settings.
        for (const auto& a : apps::List()) known = known || a.ID == id;
        if (!known) return core::Error::New("приложение не найдено");
        return settings_.SetAppEnabled(id, on);
      },
      false);
}

// The strings are the names the page calls, so renaming one breaks its caller. The lambdas hold a
// bare this, so the object must outlive every call made through the binder.
void BoostControl::Bind(Binder& b) {
  using S = const std::string&;
  using G = const settings::CustomGame&;
  b.Command("Start", [this] { return Start(); });
  b.Command("Stop", [this] { return Stop(); });
  b.Method("TestServer", [this](S id) { return TestServer(id); });
  b.Command("SelectGame", [this](S id) { return SelectGame(id); });
  b.Command("SelectServer", [this](S id) { return SelectServer(id); });
  b.Command("SetMode", [this](S mode) { return SetMode(mode); });
  b.Command("SetTunnelTCP", [this](bool on) { return SetTunnelTCP(on); });
  b.Command("SetPUBGLobby", [this](bool on) { return SetPUBGLobby(on); });
  b.Command("SetAutoRoute", [this](bool on) { return SetAutoRoute(on); });
  b.Command("SaveGame", [this](G g) { return SaveGame(g); });
  b.Command("DeleteGame", [this](S id) { return DeleteGame(id); });
  b.Command("SaveApp", [this](G g) { return SaveApp(g); });
  b.Command("DeleteApp", [this](S id) { return DeleteApp(id); });
  b.Command("SetAppEnabled", [this](S id, bool on) { return SetAppEnabled(id, on); });
}

}  // namespace vb::gui
