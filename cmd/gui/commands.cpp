// Settings commands: each changes the settings record under `mu`, saves the file and, where a
// running tunnel may be affected, reconciles. Each answers with the fresh state.
#include "cmd/gui/app.h"

namespace vb::gui {

core::Error App::save() {
  if (auto err = settings.Save()) {
    log.Error("не удалось сохранить настройки", {{"err", err}});
    return core::Errorf("не удалось сохранить настройки: {}", err);
  }
  return {};
}

StateErr App::savedStateLocked() {
  State st = stateLocked();
  return {std::move(st), save()};
}

StateErr App::saveAndReconcileLocked(std::unique_lock<std::mutex>& lk) {
  if (auto err = save()) return {stateLocked(), err};
  lk.unlock();
  core::Error err = reconcile();
  lk.lock();
  return {stateLocked(), err};
}

StateErr App::SelectGame(const std::string& id) {
  std::lock_guard lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  if (!visibleGame(id)) return {stateLocked(), core::Error::New("игра не найдена")};
  settings.SelectedGame = id;
  return savedStateLocked();
}

StateErr App::SelectServer(const std::string& id) {
  std::unique_lock lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  if (!serverLocked(id)) return {stateLocked(), core::Error::New("сервер не найден")};
  settings.SelectedServer = id;
  return saveAndReconcileLocked(lk);
}

StateErr App::SetMode(const std::string& mode) {
  std::unique_lock lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  if (mode != tunnel::ModeDuplicate && mode != tunnel::ModeBest) {
    return {stateLocked(), core::Error::New("неизвестный режим")};
  }
  settings.Mode = mode;
  return saveAndReconcileLocked(lk);
}

StateErr App::SetTunnelTCP(bool on) {
  std::lock_guard lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  settings.TunnelTCP = on;
  return savedStateLocked();
}

StateErr App::SetPUBGLobby(bool on) {
  std::lock_guard lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  settings.PUBGLobby = on;
  return savedStateLocked();
}

StateErr App::SetAutoRoute(bool on) {
  std::lock_guard lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  settings.NoAutoRoute = !on;
  return savedStateLocked();
}

StateErr App::SaveGame(const settings::CustomGame&) {
  std::lock_guard lk(mu);
  return {stateLocked(), core::Error::New("добавление своих игр пока недоступно")};
}

StateErr App::SaveApp(const settings::CustomGame&) {
  std::lock_guard lk(mu);
  return {stateLocked(), core::Error::New("добавление своих приложений пока недоступно")};
}

StateErr App::DeleteGame(const std::string& id) {
  std::lock_guard lk(mu);
  if (boosting && status.Game == id) return {stateLocked(), ErrNotIdle};
  settings.DeleteGame(id);
  return savedStateLocked();
}

StateErr App::DeleteApp(const std::string& id) {
  std::unique_lock lk(mu);
  settings.DeleteApp(id);
  return saveAndReconcileLocked(lk);
}

StateErr App::SetAppEnabled(const std::string& id, bool on) {
  std::unique_lock lk(mu);
  bool known = false;
  for (const auto& a : apps::List()) known = known || a.ID == id;
  if (!known) return {stateLocked(), core::Error::New("приложение не найдено")};
  settings.SetAppEnabled(id, on);
  return saveAndReconcileLocked(lk);
}

StateErr App::SetAutostart(bool on) {
  if (!deps_.executable) return {GetState(), core::Error::New("путь программы неизвестен")};
  auto exe = deps_.executable();
  if (!exe) return {GetState(), exe.error()};
  core::Error err = deps_.setAutostart ? deps_.setAutostart(*exe, on)
                                       : core::Error::New("автозапуск недоступен в этой сборке");
  if (err) {
    log.Warn("автозапуск не изменён", {{"on", on}, {"err", err}});
    return {GetState(), err};
  }
  std::lock_guard lk(mu);
  autostart = on;
  log.Info("автозапуск с Windows", {{"on", on}});
  return {stateLocked(), {}};
}

StateErr App::SetTrayOnClose(bool on) {
  std::lock_guard lk(mu);
  settings.NoTray = !on;
  return savedStateLocked();
}

std::pair<std::vector<std::string>, core::Error> App::RunningProcesses() {
  std::vector<std::string> self;
  if (deps_.executable) {
    if (auto exe = deps_.executable()) self.emplace_back(procs::baseName(*exe));
  }
  if (!deps_.candidates) return {{}, {}};
  auto r = deps_.candidates(self);
  if (!r) return {{}, r.error()};
  return {std::move(*r), {}};
}

std::vector<std::string> App::Logs() { return logs ? logs->Lines() : std::vector<std::string>{}; }

}  // namespace vb::gui
