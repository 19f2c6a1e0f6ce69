// The State the page renders, built from the parts' snapshots and the cached readings of this
// computer: no file is read and no part's lock is held while it is put together.
#include "cmd/gui/app.h"
#include "internal/core/text.h"

namespace vb::gui {

std::vector<GameView> gameViews(const procs::NameSet& running) {
  std::vector<GameView> out;
  for (const auto& g : games::Visible()) {
    GameView v{g, false};
    for (const auto& p : g.Processes) {
      if (running.count(core::ToLower(p))) v.Running = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<AppView> appViews(const settings::Settings& st, const procs::NameSet& running) {
  std::vector<AppView> out;
  for (const auto& a : apps::List()) {
    AppView v{a, st.AppEnabled(a.ID), false};
    // Entries may be path tails ("Yandex\...\browser.exe"); the running set holds file names.
    for (const auto& p : a.Processes) {
      if (running.count(core::ToLower(procs::baseName(p)))) v.Running = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

State App::state() {
  const settings::Settings st = settings_.Snapshot();
  const ServerLists lists = servers_.Snapshot();
  const BoostView boost = boost_.view();
  const procs::NameSet running = programs_.running();
  const games::Game* game = games::Find(st.SelectedGame);

  State s;
  s.Games = gameViews(running);
  s.Apps = appViews(st, running);
  s.Servers = lists.views(st);
  s.SelectedGame = st.SelectedGame;
  s.SelectedServer = lists.selected(st);
  s.Mode = tunnel::ModeText(st.Mode);
  s.TunnelTCP = st.TunnelTCP;
  s.PUBGLobby = st.PUBGLobby;
  s.RegionByServer = game && game->Traits.RegionByServer;
  s.AutoRoute = !st.NoAutoRoute;
  s.Status = boost.status;
  s.AppsStatus = boost.apps;
  s.AppsAvailable = !lists.appRoutes.empty();
  s.Account = access_.view();
  s.Features = Features{};  // adding own games and applications is not offered yet
  s.Update = updates_.view();
  const auto env = env_.get();
  s.Env.Admin = env.admin;
  s.Env.Windivert = env.windivert;
  s.Env.Version = kVersion;
  s.Env.SettingsPath = st.Path();
  if (auto err = settings_.loadError()) s.Env.SettingsError = err.text();
  s.Autostart = settings_.autostart();
  s.TrayOnClose = !st.NoTray;
  return s;
}

State App::GetState() {
  env_.refresh();
  programs_.refresh();
  return state();
}

}  // namespace vb::gui
