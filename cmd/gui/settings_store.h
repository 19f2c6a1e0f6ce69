// SettingsStore: the settings part — the settings file's record and the facts kept beside it
// (whether it was read, why not, whether the program starts at sign-in). Other parts read a
// copy (Snapshot) and change it only through the typed setters, each of which saves the file.
//
//   SettingsStore settings(rt);
//   settings.Load();                                  // start-up: the file, its fallback or
//   defaults settings::Settings s = settings.Snapshot();       // a copy to read without the lock
//   core::Error err = settings.SetTunnelTCP(true);    // changed in memory, then saved
//
// A setter's error is the save's ("не удалось сохранить настройки: …", also logged); the record
// in memory keeps the change either way, as the file will at the next save that works.
//
// Thread safety: every method may be called from any thread; `mu_` comes last among the parts'
// locks (runtime.h) and is held while the file is written, so saves never interleave.
#pragma once

#include "cmd/gui/binder.h"
#include "cmd/gui/runtime.h"

namespace vb::gui {

class SettingsStore {
 public:
  explicit SettingsStore(Runtime& rt) : rt_(rt) {}

  // Start-up: the usual file, else the fallback beside it, else defaults bound to the fallback;
  // whether the program starts at sign-in.
  void Load();
  settings::Settings Snapshot() const;
  // Where the record lives and why the usual file could not be read (empty when it could).
  std::string path() const;
  core::Error loadError() const;
  // Closing the window hides it to the tray (also before the settings are read).
  bool trayOnClose() const;
  bool autostart() const;

  core::Error SetSelectedGame(const std::string& id);
  core::Error SetSelectedServer(const std::string& id);
  core::Error SetMode(tunnel::Mode m);
  core::Error SetTunnelTCP(bool on);
  core::Error SetPUBGLobby(bool on);
  core::Error SetAutoRoute(bool on);
  core::Error SetTrayOnClose(bool on);
  core::Error DeleteGame(const std::string& id);
  core::Error DeleteApp(const std::string& id);
  core::Error SetAppEnabled(const std::string& id, bool on);
  // The saved login: the address and the token's protected form.
  core::Error SetLogin(const std::string& email, const std::string& protectedToken);
  core::Error ClearLoginToken();
  core::Error SetAccountEmail(const std::string& email);
  // Installs or removes the autostart entry (not a member of the file).
  core::Error SetAutostart(bool on);

  // Page methods: SetAutostart, SetTrayOnClose.
  void Bind(Binder& b);

 private:
  friend struct AppPeer;
  core::Error change(const std::function<void(settings::Settings&)>& edit);
  core::Error saveLocked();

  Runtime& rt_;
  mutable std::mutex mu_;
  settings::Settings s_;    // guarded by mu_
  bool loaded_ = false;     // guarded by mu_
  core::Error loadErr_;     // guarded by mu_
  bool autostart_ = false;  // guarded by mu_
};

}  // namespace vb::gui
