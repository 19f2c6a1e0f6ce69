// The records the page renders — State and its views — and their JSON form. Keys, their order,
// omitted members and `null` for empty lists are what the page reads; every record has an
// explicit to_json so nothing depends on field order in C++.
//
// Thread safety: plain values.
#pragma once

#include "internal/apps/apps.h"
#include "internal/booster/types.h"
#include "internal/games/games.h"
#include "internal/logbuf/buffer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vb::gui {

using json = nlohmann::ordered_json;

// Boost status: "idle", "starting", "active" or "stopping".
struct Status {
  std::string State = "idle";
  std::string Game;
  std::string Server;
  std::string Error;  // why the last boost ended or failed to start
  int64_t Since = 0;  // ms since 1970-01-01 UTC while active, else 0
  // While active: "" when the exit answers, "stranded" when it does not, "direct" when the game
  // goes through the user's own network until it answers again; Note says it in words.
  std::string Health;
  std::string Note;
  bool operator==(const Status&) const = default;
};

struct AppsStatus {
  bool Active = false;
  std::string Server;       // id of the game server in use
  std::string AppsServer;   // name of the browser relay
  std::string VoiceServer;  // name of the voice relay
  std::string Error;
  bool operator==(const AppsStatus&) const = default;
};

struct RouteView {
  std::string Name, Region;
};

struct ServerView {
  std::string ID, Name, Region;
  std::vector<RouteView> Routes;
  bool Online = false;
  bool Builtin = false;
};

// A catalog game with its running flag; the game's own members stay at the top level.
struct GameView {
  games::Game Game;
  bool Running = false;
};

// A catalog application with its enabled and running flags.
struct AppView {
  apps::App App;
  bool Enabled = false, Running = false;
};

struct Features {
  bool CustomGames = false, CustomApps = false;
};

struct Env {
  bool Admin = false;
  bool Windivert = false;
  std::string Version;
  std::string SettingsPath;
  std::string SettingsError;
};

struct AccountView {
  bool Enabled = false;
  bool LoggedIn = false;
  std::string Email;
  std::string Notice;    // one-off explanation after the login was taken away
  bool Offline = false;  // the backend could not be reached on the last refresh
  std::string Since;     // account creation, RFC 3339
  std::string Computer;
};

struct UpdateView {
  bool Checked = false;
  bool Available = false;
  std::string Version, Notes;
  int64_t Size = 0;
  bool Required = false;
  std::string State;  // "", "downloading", "ready", "error", "installing"
  double Progress = 0;
  std::string Error;
};

struct PathView {
  std::string Name, Addr;
  double RTT = 0;   // ms
  double Loss = 0;  // percent
  bool Alive = false;
  bool InUse = false;  // the tunnel sends over it now (its sending mode's choice)
};

struct StatsView {
  std::vector<PathView> Paths;
  uint64_t Tx = 0, Rx = 0;
  int GamePorts = 0, TCPConns = 0;
  double Uptime = 0;  // seconds
};

struct State {
  std::vector<GameView> Games;
  std::vector<AppView> Apps;
  std::vector<ServerView> Servers;
  std::string SelectedGame, SelectedServer, Mode;
  bool TunnelTCP = false, PUBGLobby = false, RegionByServer = false, AutoRoute = true;
  gui::Status Status;
  gui::AppsStatus AppsStatus;
  bool AppsAvailable = false;
  AccountView Account;
  gui::Features Features;
  UpdateView Update;
  gui::Env Env;
  bool Autostart = false, TrayOnClose = true;
};

void to_json(json& j, const Status& v);
void to_json(json& j, const AppsStatus& v);
void to_json(json& j, const RouteView& v);
void to_json(json& j, const ServerView& v);
void to_json(json& j, const GameView& v);
void to_json(json& j, const AppView& v);
void to_json(json& j, const Features& v);
void to_json(json& j, const Env& v);
void to_json(json& j, const AccountView& v);
void to_json(json& j, const UpdateView& v);
void to_json(json& j, const PathView& v);
void to_json(json& j, const StatsView& v);
void to_json(json& j, const State& v);

// What a sign-in step answers: "ok" once signed in, "verify" when the page must ask for the
// e-mail code next.
struct AuthResult {
  std::string Status;
  std::string Email;
  gui::State State;
};
void to_json(json& j, const AuthResult& v);

// One path's statistics as the page shows them: address "ip:port", RTT in milliseconds
// (truncated to whole microseconds), loss in percent.
PathView pathView(const tunnel::PathStats& s);
StatsView statsView(const booster::Snapshot& s);

}  // namespace vb::gui

namespace vb::logbuf {
// A journal line as the page reads it, in `Logs` and the "log" event: {"seq":n,"line":"…"}; the
// page drops lines numbered at or below the last it holds.
void to_json(gui::json& j, const Entry& e);
}  // namespace vb::logbuf

namespace vb::gui {

// A list as JSON: `null` when empty, as the page expects of lists that were never filled.
template <class T>
json jsonList(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  json a = json::array();
  for (const auto& x : v) a.push_back(json(x));
  return a;
}

}  // namespace vb::gui
