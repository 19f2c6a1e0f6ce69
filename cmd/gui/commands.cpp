// Settings commands: each changes the settings record under `mu`, saves the file and, where a
// running tunnel may be affected, reconciles. Each answers with the fresh state.
#include "cmd/gui/app.h"

namespace vb::gui {

core::Error App::save() {
  if (auto err = settings_.Save()) {
    rt_.log().Error("не удалось сохранить настройки", {{"err", err}});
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
  core::Error err = boost_.Reconcile();
  lk.lock();
  return {stateLocked(), err};
}

StateErr App::SelectGame(const std::string& id) {
  std::lock_guard lk(rt_.mu());
  if (auto e = boost_.requireIdleLocked()) return {stateLocked(), e};
  if (!visibleGame(id)) return {stateLocked(), core::Error::New("игра не найдена")};
  settings_.SelectedGame = id;
  return savedStateLocked();
}

StateErr App::SelectServer(const std::string& id) {
  std::unique_lock lk(rt_.mu());
  if (auto e = boost_.requireIdleLocked()) return {stateLocked(), e};
  if (!servers_.findLocked(settings_, id))
    return {stateLocked(), core::Error::New("сервер не найден")};
  settings_.SelectedServer = id;
  return saveAndReconcileLocked(lk);
}

StateErr App::SetMode(const std::string& mode) {
  std::unique_lock lk(rt_.mu());
  if (auto e = boost_.requireIdleLocked()) return {stateLocked(), e};
  auto m = tunnel::ParseMode(mode);
  if (!m) return {stateLocked(), core::Error::New("неизвестный режим")};
  settings_.Mode = *m;
  return saveAndReconcileLocked(lk);
}

StateErr App::SetTunnelTCP(bool on) {
  std::lock_guard lk(rt_.mu());
  if (auto e = boost_.requireIdleLocked()) return {stateLocked(), e};
  settings_.TunnelTCP = on;
  return savedStateLocked();
}

StateErr App::SetPUBGLobby(bool on) {
  std::lock_guard lk(rt_.mu());
  if (auto e = boost_.requireIdleLocked()) return {stateLocked(), e};
  settings_.PUBGLobby = on;
  return savedStateLocked();
}

StateErr App::SetAutoRoute(bool on) {
  std::lock_guard lk(rt_.mu());
  if (auto e = boost_.requireIdleLocked()) return {stateLocked(), e};
  settings_.NoAutoRoute = !on;
  return savedStateLocked();
}

StateErr App::SaveGame(const settings::CustomGame&) {
  std::lock_guard lk(rt_.mu());
  return {stateLocked(), core::Error::New("добавление своих игр пока недоступно")};
}

StateErr App::SaveApp(const settings::CustomGame&) {
  std::lock_guard lk(rt_.mu());
  return {stateLocked(), core::Error::New("добавление своих приложений пока недоступно")};
}

StateErr App::DeleteGame(const std::string& id) {
  std::lock_guard lk(rt_.mu());
  if (boost_.boostingLocked() && boost_.statusLocked().Game == id)
    return {stateLocked(), ErrNotIdle};
  settings_.DeleteGame(id);
  return savedStateLocked();
}

StateErr App::DeleteApp(const std::string& id) {
  std::unique_lock lk(rt_.mu());
  settings_.DeleteApp(id);
  return saveAndReconcileLocked(lk);
}

StateErr App::SetAppEnabled(const std::string& id, bool on) {
  std::unique_lock lk(rt_.mu());
  bool known = false;
  for (const auto& a : apps::List()) known = known || a.ID == id;
  if (!known) return {stateLocked(), core::Error::New("приложение не найдено")};
  settings_.SetAppEnabled(id, on);
  return saveAndReconcileLocked(lk);
}

StateErr App::SetAutostart(bool on) {
  if (!rt_.deps().executable) return {GetState(), core::Error::New("путь программы неизвестен")};
  auto exe = rt_.deps().executable();
  if (!exe) return {GetState(), exe.error()};
  core::Error err = rt_.deps().setAutostart
                        ? rt_.deps().setAutostart(*exe, on)
                        : core::Error::New("автозапуск недоступен в этой сборке");
  if (err) {
    rt_.log().Warn("автозапуск не изменён", {{"on", on}, {"err", err}});
    return {GetState(), err};
  }
  std::lock_guard lk(rt_.mu());
  autostart_ = on;
  rt_.log().Info("автозапуск при входе в систему", {{"on", on}});
  return {stateLocked(), {}};
}

StateErr App::SetTrayOnClose(bool on) {
  std::lock_guard lk(rt_.mu());
  settings_.NoTray = !on;
  return savedStateLocked();
}

std::pair<std::vector<std::string>, core::Error> App::RunningProcesses() {
  std::vector<std::string> self;
  if (rt_.deps().executable) {
    if (auto exe = rt_.deps().executable()) self.emplace_back(procs::baseName(*exe));
  }
  if (!rt_.deps().candidates) return {{}, {}};
  auto r = rt_.deps().candidates(self);
  if (!r) return {{}, r.error()};
  return {std::move(*r), {}};
}

std::vector<logbuf::Entry> App::Logs() {
  return logs_ ? logs_->Entries() : std::vector<logbuf::Entry>{};
}

}  // namespace vb::gui
