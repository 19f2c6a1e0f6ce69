// The State the page renders, its views, and the events that carry them.
#include "cmd/gui/app.h"
#include "internal/core/text.h"

namespace vb::gui {

procs::NameSet App::runningSet() {
  if (!rt_.deps().running) return {};
  auto r = rt_.deps().running();
  return r ? *r : procs::NameSet{};
}

std::vector<GameView> App::gameViewsLocked() {
  auto run = runningSet();
  std::vector<GameView> out;
  for (const auto& g : games::Visible()) {
    GameView v{g, false};
    for (const auto& p : g.Processes) {
      if (run.count(core::ToLower(p))) v.Running = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<AppView> App::appViewsLocked() {
  auto run = runningSet();
  std::vector<AppView> out;
  for (const auto& a : apps::List()) {
    AppView v{a, settings_.AppEnabled(a.ID), false};
    // Entries may be path tails ("Yandex\...\browser.exe"); the running set holds file names.
    for (const auto& p : a.Processes) {
      if (run.count(core::ToLower(procs::baseName(p)))) v.Running = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<GameView> App::gameViews() {
  std::lock_guard lk(rt_.mu());
  return gameViewsLocked();
}

std::vector<AppView> App::appViews() {
  std::lock_guard lk(rt_.mu());
  return appViewsLocked();
}

Env App::envLocked() {
  Env e;
  const auto r = env_.get();
  e.Admin = r.admin;
  e.Windivert = r.windivert;
  e.Version = kVersion;
  e.SettingsPath = settings_.Path();
  if (loadErr_) e.SettingsError = loadErr_.text();
  return e;
}

State App::stateLocked() {
  State st;
  st.Games = gameViewsLocked();
  st.Apps = appViewsLocked();
  st.Servers = servers_.viewsLocked(settings_);
  st.SelectedGame = settings_.SelectedGame;
  st.SelectedServer = servers_.selectedLocked(settings_);
  st.Mode = tunnel::ModeText(settings_.Mode);
  st.TunnelTCP = settings_.TunnelTCP;
  st.PUBGLobby = settings_.PUBGLobby;
  st.RegionByServer = settings_.SelectedGame == "pubg";
  st.AutoRoute = !settings_.NoAutoRoute;
  st.Status = boost_.statusLocked();
  st.AppsStatus = boost_.appsLocked();
  st.AppsAvailable = !servers_.appRoutesLocked().empty();
  st.Account = access_.viewLocked();
  st.Features = Features{};  // adding own games and applications is not offered yet
  st.Update = updates_.viewLocked();
  st.Env = envLocked();
  st.Autostart = autostart_;
  st.TrayOnClose = !settings_.NoTray;
  return st;
}

State App::GetState() {
  env_.refresh();
  std::lock_guard lk(rt_.mu());
  return stateLocked();
}

StateErr App::Start() {
  core::Error err = boost_.Start();
  return {GetState(), err};
}

StateErr App::Stop() {
  core::Error err = boost_.Stop();
  return {GetState(), err};
}

std::pair<std::vector<PathView>, core::Error> App::TestServer(const std::string& id) {
  return boost_.TestServer(id);
}

}  // namespace vb::gui
