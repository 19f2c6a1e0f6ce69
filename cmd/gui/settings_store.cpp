/*
 * Holds the settings record in memory and writes it back on every change. Load fills the record
 * from disk; after that the setters go through change, which edits and saves under one hold of
 * mu_, and readers get copies. Autostart is the exception: it is set through the dependencies, not
 * saved in the record, and autostart_ just remembers the last known answer.
 */
#include "cmd/gui/settings_store.h"

namespace vb::gui {

// Ends with a usable record whatever fails: the settings file first, then the fallback file, then
// defaults.
void SettingsStore::Load() {
  const Deps& deps = rt_.deps();
  auto& log = rt_.log();
  auto load = [&deps](const std::string& p) {
    return deps.loadSettingsFile ? deps.loadSettingsFile(p) : settings::Settings::LoadFile(p);
  };
  auto path = deps.settingsPath ? deps.settingsPath() : settings::DefaultPath();
  // An unknown path becomes a failed load, so one branch below handles both cases.
  auto loaded = path ? load(*path) : core::Result<settings::Settings>(core::Fail(path.error()));
  core::Error lerr;
  settings::Settings st;
  if (loaded) {
    st = std::move(*loaded);
  } else {
    // Kept even if the fallback loads, so loadError() reports why the main file was not used and
    // not what happened to the fallback.
    lerr = loaded.error();
    log.Error("не удалось прочитать настройки", {{"err", lerr}});
    // Without a known folder the fallback sits in the working directory.
    const std::string fallback = (path ? *path : std::string("settings.json")) + ".new";
    // For "settings.json" this is "settings.json.new". Trying it before the defaults lets a record
    // saved there by an earlier run be found again.
    if (auto f = load(fallback)) {
      st = std::move(*f);
    } else {
      // The controller needs a record to go on: defaults, saved to the fallback file.
      log.Error("не удалось прочитать настройки", {{"err", f.error()}});
      st = settings::Settings::New(fallback);
    }
  }
  // Stays false when a hook is missing or the program's path is unknown.
  bool autostart = false;
  if (deps.executable && deps.autostartInstalled) {
    if (auto exe = deps.executable()) autostart = deps.autostartInstalled(*exe);
  }
  // Taken after the file and autostart reads, so readers do not wait for them; the four fields
  // change together.
  std::lock_guard lk(mu_);
  s_ = std::move(st);
  loaded_ = true;
  loadErr_ = lerr;
  autostart_ = autostart;
}

settings::Settings SettingsStore::Snapshot() const {
  std::lock_guard lk(mu_);
  return s_;
}

std::string SettingsStore::path() const {
  std::lock_guard lk(mu_);
  return s_.Path();
}

core::Error SettingsStore::loadError() const {
  std::lock_guard lk(mu_);
  return loadErr_;
}

bool SettingsStore::trayOnClose() const {
  std::lock_guard lk(mu_);
  // True until Load has run, then the inverse of the stored NoTray.
  return !loaded_ || !s_.NoTray;
}

bool SettingsStore::autostart() const {
  std::lock_guard lk(mu_);
  return autostart_;
}

core::Error SettingsStore::saveLocked() {
  if (auto err = s_.Save()) {
    rt_.log().Error("не удалось сохранить настройки", {{"err", err}});
    // The caller gets the cause wrapped in a readable message; the log keeps the bare error.
    return core::Errorf("не удалось сохранить настройки: {}", err);
  }
  return {};
}

// `edit` runs with mu_ held, so it must be short and must not call the store's locking methods. A
// failed save returns the error but does not undo the edit: Snapshot() then shows the new value.
core::Error SettingsStore::change(const std::function<void(settings::Settings&)>& edit) {
  std::lock_guard lk(mu_);
  edit(s_);
  return saveLocked();
}

core::Error SettingsStore::SetSelectedGame(const std::string& id) {
  return change([&](settings::Settings& s) { s.SelectedGame = id; });
}

core::Error SettingsStore::SetSelectedServer(const std::string& id) {
  return change([&](settings::Settings& s) { s.SelectedServer = id; });
}

core::Error SettingsStore::SetMode(tunnel::Mode m) {
  return change([&](settings::Settings& s) { s.Mode = m; });
}

core::Error SettingsStore::SetTunnelTCP(bool on) {
  return change([&](settings::Settings& s) { s.TunnelTCP = on; });
}

core::Error SettingsStore::SetPUBGLobby(bool on) {
  return change([&](settings::Settings& s) { s.PUBGLobby = on; });
}

core::Error SettingsStore::SetAutoRoute(bool on) {
  // Stored inverted: on = true writes NoAutoRoute = false, so a record with the flag unset means
  // on. NoTray works the same way.
  return change([&](settings::Settings& s) { s.NoAutoRoute = !on; });
}

core::Error SettingsStore::SetTrayOnClose(bool on) {
  return change([&](settings::Settings& s) { s.NoTray = !on; });
}

core::Error SettingsStore::DeleteGame(const std::string& id) {
  return change([&](settings::Settings& s) { s.DeleteGame(id); });
}

core::Error SettingsStore::DeleteApp(const std::string& id) {
  return change([&](settings::Settings& s) { s.DeleteApp(id); });
}

core::Error SettingsStore::SetAppEnabled(const std::string& id, bool on) {
  return change([&](settings::Settings& s) { s.SetAppEnabled(id, on); });
}

core::Error SettingsStore::SetLogin(const std::string& email, const std::string& protectedToken) {
  // Both fields go into one edit and one save, so a new email is not written beside the previous
  // token.
  return change([&](settings::Settings& s) {
    s.AccountEmail = email;
    s.AccountToken = protectedToken;
  });
}

core::Error SettingsStore::ClearLoginToken() {
  // The email stays in the record; just the token goes.
  return change([](settings::Settings& s) { s.AccountToken.clear(); });
}

core::Error SettingsStore::SetAccountEmail(const std::string& email) {
  return change([&](settings::Settings& s) { s.AccountEmail = email; });
}

// Changes the system's entry first and the remembered flag after it succeeded, so autostart()
// keeps its old answer on failure.
core::Error SettingsStore::SetAutostart(bool on) {
  const Deps& d = rt_.deps();
  if (!d.executable) return core::Error::New("путь программы неизвестен");
  auto exe = d.executable();
  if (!exe) return exe.error();
  core::Error err = d.setAutostart ? d.setAutostart(*exe, on)
                                   : core::Error::New("автозапуск недоступен в этой сборке");
  if (err) {
    rt_.log().Warn("автозапуск не изменён", {{"on", on}, {"err", err}});
    return err;
  }
  {
    // Locked for the flag alone; the hook above has already run without mu_.
    std::lock_guard lk(mu_);
    autostart_ = on;
  }
  rt_.log().Info("автозапуск при входе в систему", {{"on", on}});
  return {};
}

// The handlers capture `this`, so the store must outlive their use by the binder.
void SettingsStore::Bind(Binder& b) {
  b.Command("SetAutostart", [this](bool on) { return SetAutostart(on); });
  b.Command("SetTrayOnClose", [this](bool on) { return SetTrayOnClose(on); });
}

}  // namespace vb::gui
