// The State the page renders, its views, and the events that carry them.
#include "cmd/gui/app.h"

namespace vb::gui {

procs::NameSet App::runningSet() {
  if (!deps_.running) return {};
  auto r = deps_.running();
  return r ? *r : procs::NameSet{};
}

static std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<GameView> App::gameViewsLocked() {
  auto run = runningSet();
  std::vector<GameView> out;
  for (const auto& g : games::Visible()) {
    GameView v{g, false};
    for (const auto& p : g.Processes) {
      if (run.count(lower(p))) v.Running = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<AppView> App::appViewsLocked() {
  auto run = runningSet();
  std::vector<AppView> out;
  for (const auto& a : apps::List()) {
    AppView v{a, settings.AppEnabled(a.ID), false};
    // Entries may be path tails ("Yandex\...\browser.exe"); the running set holds file names.
    for (const auto& p : a.Processes) {
      if (run.count(lower(procs::baseName(p)))) v.Running = true;
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<GameView> App::gameViews() {
  std::lock_guard lk(mu);
  return gameViewsLocked();
}

std::vector<AppView> App::appViews() {
  std::lock_guard lk(mu);
  return appViewsLocked();
}

std::vector<ServerView> App::serverViewsLocked() {
  std::vector<ServerView> out;
  auto add = [&](const settings::Server& s, bool isBuiltin) {
    ServerView v;
    v.ID = s.ID;
    v.Name = s.Name;
    v.Region = s.Region;
    v.Online = !s.Offline;
    v.Builtin = isBuiltin;
    auto paths = s.Paths();
    for (size_t i = 0; i < paths.size(); ++i) {
      RouteView r{paths[i].Name, s.Region};
      // Path i > 0 goes through forwarder i - 1.
      if (i > 0 && i - 1 < s.ForwarderRegions.size()) r.Region = s.ForwarderRegions[i - 1];
      v.Routes.push_back(std::move(r));
    }
    out.push_back(std::move(v));
  };
  if (acct) {
    for (const auto& r : routes) add(r, true);
  } else {
    for (const auto& b : builtin) add(b, true);
    for (const auto& s : settings.Servers) add(s, false);
  }
  return out;
}

Env App::envLocked() {
  Env e;
  e.Admin = deps_.admin && deps_.admin();
  e.Windivert = deps_.winDivertPresent && deps_.winDivertPresent();
  e.Version = kVersion;
  e.SettingsPath = settings.Path();
  if (loadErr) e.SettingsError = loadErr.text();
  return e;
}

State App::stateLocked() {
  State st;
  st.Games = gameViewsLocked();
  st.Apps = appViewsLocked();
  st.Servers = serverViewsLocked();
  st.SelectedGame = settings.SelectedGame;
  st.SelectedServer = selectedServerLocked();
  st.Mode = settings.Mode;
  st.TunnelTCP = settings.TunnelTCP;
  st.PUBGLobby = settings.PUBGLobby;
  st.RegionByServer = settings.SelectedGame == "pubg";
  st.AutoRoute = !settings.NoAutoRoute;
  st.Status = status;
  st.AppsStatus = apps;
  st.AppsAvailable = !appRoutes.empty();
  st.Account = account;
  st.Features = Features{};  // adding own games and applications is not offered yet
  st.Update = update;
  st.Env = envLocked();
  st.Autostart = autostart;
  st.TrayOnClose = !settings.NoTray;
  return st;
}

State App::GetState() {
  std::lock_guard lk(mu);
  return stateLocked();
}

void App::emit(const std::string& event, const json& payload) {
  if (Host* h = host_.load()) h->Emit(event, payload);
}

void App::emitState() {
  if (!host_.load()) return;
  emit("account", json(GetState()));
}

void App::emitStatus(const Status& s) {
  emit("status", json(s));
  updateTray(s);
}

void App::emitApps() {
  if (!host_.load()) return;
  AppsStatus copy;
  {
    std::lock_guard lk(mu);
    copy = apps;
  }
  emit("appsStatus", json(copy));
}

}  // namespace vb::gui
