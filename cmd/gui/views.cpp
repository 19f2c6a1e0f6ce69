/*
 * Turns the page's records into JSON and the booster's raw statistics into records. Each converter
 * starts from a fresh object and adds keys in the order they are to appear, since ordered_json
 * keeps insertion order. The converter for State assigns its nested records and lists, and the
 * library finds their to_json by argument type, so one conversion of State yields the whole tree.
 * Optional texts are left out when empty, while lists stay present as null.
 */
#include "cmd/gui/views.h"

namespace vb::gui {

void to_json(json& j, const Status& v) {
  j = json::object();
  j["state"] = v.State;
  j["game"] = v.Game;
  j["server"] = v.Server;
  if (!v.Error.empty()) j["error"] = v.Error;
  // Written even when 0, unlike the optional texts around it, so the page can read it in every
  // state.
  j["since"] = v.Since;
  if (!v.Health.empty()) j["health"] = v.Health;
  if (!v.Note.empty()) j["note"] = v.Note;
}

void to_json(json& j, const AppsStatus& v) {
  j = json::object();
  j["active"] = v.Active;
  j["server"] = v.Server;
  if (!v.AppsServer.empty()) j["appsServer"] = v.AppsServer;
  if (!v.VoiceServer.empty()) j["voiceServer"] = v.VoiceServer;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void to_json(json& j, const RouteView& v) {
  j = json::object();
  j["name"] = v.Name;
  j["region"] = v.Region;
}

void to_json(json& j, const ServerView& v) {
  j = json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["region"] = v.Region;
  j["routes"] = jsonList(v.Routes);
  j["online"] = v.Online;
  j["builtin"] = v.Builtin;
}

void to_json(json& j, const GameView& v) {
  // This assignment replaces j with the game's own object, so it has to come first; a key added
  // before it would be lost.
  j = v.Game;
  j["running"] = v.Running;
}

void to_json(json& j, const AppView& v) {
  // As with games, the catalog entry's object is the base and the two flags are added to it.
  j = v.App;
  j["enabled"] = v.Enabled;
  j["running"] = v.Running;
}

void to_json(json& j, const Features& v) {
  j = json::object();
  j["customGames"] = v.CustomGames;
  j["customApps"] = v.CustomApps;
}

void to_json(json& j, const Env& v) {
  j = json::object();
  j["admin"] = v.Admin;
  j["windivert"] = v.Windivert;
  j["version"] = v.Version;
  j["settingsPath"] = v.SettingsPath;
  if (!v.SettingsError.empty()) j["settingsError"] = v.SettingsError;
}

void to_json(json& j, const AccountView& v) {
  j = json::object();
  j["enabled"] = v.Enabled;
  j["loggedIn"] = v.LoggedIn;
  j["email"] = v.Email;
  if (!v.Notice.empty()) j["notice"] = v.Notice;
  // Present only when true; a missing key means the last refresh did not fail to reach the
  // backend.
  if (v.Offline) j["offline"] = true;
  if (!v.Since.empty()) j["since"] = v.Since;
  if (!v.Computer.empty()) j["computer"] = v.Computer;
}

void to_json(json& j, const AuthResult& v) {
  j = json::object();
  j["status"] = v.Status;
  j["email"] = v.Email;
  // Here "state" holds the full State object, whereas in the update view the same key is a short
  // word.
  j["state"] = v.State;
}

void to_json(json& j, const UpdateView& v) {
  j = json::object();
  j["checked"] = v.Checked;
  j["available"] = v.Available;
  j["version"] = v.Version;
  j["notes"] = v.Notes;
  j["size"] = v.Size;
  j["required"] = v.Required;
  j["state"] = v.State;
  j["progress"] = v.Progress;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void to_json(json& j, const PathView& v) {
  j = json::object();
  j["name"] = v.Name;
  j["addr"] = v.Addr;
  j["rtt"] = v.RTT;
  j["loss"] = v.Loss;
  j["alive"] = v.Alive;
  j["inUse"] = v.InUse;
}

void to_json(json& j, const StatsView& v) {
  j = json::object();
  j["paths"] = jsonList(v.Paths);
  j["tx"] = v.Tx;
  j["rx"] = v.Rx;
  j["gamePorts"] = v.GamePorts;
  j["tcpConns"] = v.TCPConns;
  j["uptime"] = v.Uptime;
}

void to_json(json& j, const State& v) {
  j = json::object();
  // An empty catalog gives null here, not [], and the same goes for the two lists below.
  j["games"] = jsonList(v.Games);
  j["apps"] = jsonList(v.Apps);
  j["servers"] = jsonList(v.Servers);
  j["selectedGame"] = v.SelectedGame;
  j["selectedServer"] = v.SelectedServer;
  j["mode"] = v.Mode;
  j["tunnelTCP"] = v.TunnelTCP;
  j["pubgLobby"] = v.PUBGLobby;
  j["regionByServer"] = v.RegionByServer;
  j["autoRoute"] = v.AutoRoute;
  j["status"] = v.Status;
  j["appsStatus"] = v.AppsStatus;
  j["appsAvailable"] = v.AppsAvailable;
  j["account"] = v.Account;
  j["features"] = v.Features;
  j["update"] = v.Update;
  j["env"] = v.Env;
  j["autostart"] = v.Autostart;
  j["trayOnClose"] = v.TrayOnClose;
}

// A round trip of 12.3456 ms is cut to 12345 microseconds and comes out as 12.345.
PathView pathView(const tunnel::PathStats& s) {
  using namespace std::chrono;
  PathView p;
  p.Name = s.Name;
  p.Addr = s.Addr;
  // Whole microseconds, shown as milliseconds with three decimals at most.
  p.RTT = static_cast<double>(duration_cast<microseconds>(s.RTT).count()) / 1000.0;
  // The tunnel reports loss as a fraction, so 0.025 becomes 2.5.
  p.Loss = s.Loss * 100;
  p.Alive = s.Alive;
  p.InUse = s.InUse;
  return p;
}

StatsView statsView(const booster::Snapshot& s) {
  StatsView v;
  // Paths keep the snapshot's order; with none, the list stays empty and reaches the page as null.
  for (const auto& p : s.Paths) v.Paths.push_back(pathView(p));
  v.Tx = s.TxPackets;
  v.Rx = s.RxPackets;
  v.GamePorts = s.GamePorts;
  v.TCPConns = s.TCPConns;
  // A floating-point duration keeps the part below a second: 1500 ms gives 1.5.
  v.Uptime = std::chrono::duration<double>(s.Uptime).count();
  return v;
}

}  // namespace vb::gui

namespace vb::logbuf {

// Lives in the namespace of Entry, because the JSON library looks converters up by the argument's
// namespace and would not find it in gui.
void to_json(gui::json& j, const Entry& e) {
  j = gui::json::object();
  j["seq"] = e.Seq;
  j["line"] = e.Line;
}

}  // namespace vb::logbuf
