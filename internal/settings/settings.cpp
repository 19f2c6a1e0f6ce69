// Settings: the file's JSON form, loading, saving and the store's edits.
#include "internal/settings/settings.h"

#include "internal/core/rand.h"
#include "internal/settings/checks.h"
#include "internal/core/file.h"
#include "internal/core/text.h"

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace vb::settings {

namespace {

using json = nlohmann::ordered_json;

constexpr char kFolder[] = "VornaBooster";
constexpr char kFileName[] = "settings.json";
// 6 random bytes: 12 hex digits, far from colliding among a user's handful of entries.
constexpr size_t kIDBytes = 6;

// ---- writing ----

json stringList(const std::vector<std::string>& v) {
  // An empty list is written as null, not as []. readList turns null back into an empty list.
  if (v.empty()) return nullptr;
  return json(v);
}

// ForwarderNames, Nodes, Load and Offline are not written, and readServer does not look for them,
// so they do not survive a save and a load. A new field that must persist needs a line in both
// functions.
json encodeServer(const Server& s) {
  json j = json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["region"] = s.Region;
  j["exit"] = s.Exit;
  if (!s.Forwarders.empty()) j["forwarders"] = s.Forwarders;
  j["psk"] = s.PSK;
  return j;
}

json encodeCustom(const CustomGame& g) {
  json j = json::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["processes"] = stringList(g.Processes);
  return j;
}

template <class T, class F>
json list(const std::vector<T>& v, F encodeOne) {
  if (v.empty()) return nullptr;
  json a = json::array();
  for (const auto& x : v) a.push_back(encodeOne(x));
  return a;
}

// The keys here must match those in readSettings letter for letter, since a key the reader does
// not know is silently ignored. The ordered JSON type keeps keys in the order they are added, so
// the file's layout follows this function. Optional entries are left out when they hold nothing to
// say, and loading then keeps the starting value.
json encodeSettings(const Settings& s) {
  json j = json::object();
  j["servers"] = list(s.Servers, encodeServer);
  j["customGames"] = list(s.CustomGames, encodeCustom);
  j["selectedGame"] = s.SelectedGame;
  j["selectedServer"] = s.SelectedServer;
  j["mode"] = tunnel::ModeText(s.Mode);
  j["tunnelTCP"] = s.TunnelTCP;
  if (s.PUBGLobby) j["pubgLobby"] = true;
  if (s.NoAutoRoute) j["noAutoRoute"] = true;
  if (s.NoTray) j["noTray"] = true;
  j["customApps"] = list(s.CustomApps, encodeCustom);
  j["enabledApps"] = stringList(s.EnabledApps);
  if (!s.AccountEmail.empty()) j["accountEmail"] = s.AccountEmail;
  if (!s.AccountToken.empty()) j["accountToken"] = s.AccountToken;
  if (!s.BackendURL.empty()) j["backendUrl"] = s.BackendURL;
  if (s.DeadAfter != kDefaultDeadAfter) {
    // The file holds seconds. Whole seconds are written as an integer and the rest as a fraction:
    // 3000 ms becomes 3 and 2500 ms becomes 2.5.
    if (s.DeadAfter.count() % 1000 == 0) {
      j["deadAfter"] = s.DeadAfter.count() / 1000;
    } else {
      j["deadAfter"] = static_cast<double>(s.DeadAfter.count()) / 1000.0;
    }
  }
  // Group is also what readSettings falls back to for a missing or unknown name, so leaving it out
  // loses nothing.
  if (s.Failover != FailoverMode::Group) j["failover"] = FailoverText(s.Failover);
  return j;
}

// ---- reading ----
// null anywhere reads as "not given": a text or flag keeps its default, a list is empty.

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "объект";
    case json::value_t::array:
      return "список";
    case json::value_t::string:
      return "текст";
    case json::value_t::boolean:
      return "true/false";
    case json::value_t::null:
      return "null";
    default:
      return "число";
  }
}

// `where` is the full path to the value, built up by the readers: a number in the first server's
// key is reported as "поле servers[0].psk: ожидается текст, а не число".
core::Error typeError(const std::string& where, const char* want, const json& got) {
  return core::Errorf("поле {}: ожидается {}, а не {}", where, want, kindOf(got));
}

// The result points into obj and is valid only while obj lives unchanged.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// `where` is the prefix for messages: empty at the top level, or a path ending in a dot such as
// "servers[0].". `out` is written only when the value is a text, so the caller's default survives
// a missing key.
core::Error readString(const json& obj, const char* key, const std::string& where,
                       std::string& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(where + key, "текст", *v);
  out = v->get<std::string>();
  return {};
}

core::Error readBool(const json& obj, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(key, "true или false", *v);
  out = v->get<bool>();
  return {};
}

// A list of `key` whose elements are read by readOne(element, "key[i]", out).
template <class T, class F>
core::Error readList(const json& obj, const char* key, const std::string& where,
                     std::vector<T>& out, F readOne) {
  // Unlike readString, this drops what `out` held even when the key is missing.
  out.clear();
  const json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return typeError(where + key, "список", *v);
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    // A null element is not skipped: readOne leaves x at its default, so [null, "a"] gives an
    // empty text followed by "a", and positions stay as in the file.
    T x{};
    if (auto err = readOne((*v)[i], where + key + "[" + std::to_string(i) + "]", x)) return err;
    out.push_back(std::move(x));
  }
  return {};
}

core::Error readText(const json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(where, "текст", v);
  out = v.get<std::string>();
  return {};
}

// Checks JSON types only. The rules of Validate are not applied, so a hand-edited entry with a bad
// address or a short key still loads.
core::Error readServer(const json& v, const std::string& where, Server& s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(where, "объект", v);
  const std::string p = where + ".";
  if (auto e = readString(v, "id", p, s.ID)) return e;
  if (auto e = readString(v, "name", p, s.Name)) return e;
  if (auto e = readString(v, "region", p, s.Region)) return e;
  if (auto e = readString(v, "exit", p, s.Exit)) return e;
  if (auto e = readList(v, "forwarders", p, s.Forwarders, readText)) return e;
  return readString(v, "psk", p, s.PSK);
}

core::Error readCustom(const json& v, const std::string& where, CustomGame& g) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(where, "объект", v);
  const std::string p = where + ".";
  if (auto e = readString(v, "id", p, g.ID)) return e;
  if (auto e = readString(v, "name", p, g.Name)) return e;
  return readList(v, "processes", p, g.Processes, readText);
}

// Stops at the first error and may leave s half filled, so the caller must discard it then, as
// LoadFile does. A file that holds just null gives the defaults.
core::Error readSettings(const json& j, Settings& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return core::Errorf("ожидается объект JSON, а не {}", kindOf(j));
  const std::string top;
  if (auto e = readList(j, "servers", top, s.Servers, readServer)) return e;
  if (auto e = readList(j, "customGames", top, s.CustomGames, readCustom)) return e;
  if (auto e = readString(j, "selectedGame", top, s.SelectedGame)) return e;
  if (auto e = readString(j, "selectedServer", top, s.SelectedServer)) return e;
  std::string mode;
  if (auto e = readString(j, "mode", top, mode)) return e;
  // A file from a later version may name a mode this one lacks: it still opens, in the default.
  s.Mode = tunnel::ParseMode(mode).value_or(tunnel::ModeDuplicate);
  if (auto e = readBool(j, "tunnelTCP", s.TunnelTCP)) return e;
  if (auto e = readBool(j, "pubgLobby", s.PUBGLobby)) return e;
  if (auto e = readBool(j, "noAutoRoute", s.NoAutoRoute)) return e;
  if (auto e = readBool(j, "noTray", s.NoTray)) return e;
  if (auto e = readList(j, "customApps", top, s.CustomApps, readCustom)) return e;
  if (auto e = readList(j, "enabledApps", top, s.EnabledApps, readText)) return e;
  if (auto e = readString(j, "accountEmail", top, s.AccountEmail)) return e;
  if (auto e = readString(j, "accountToken", top, s.AccountToken)) return e;
  if (auto e = readString(j, "backendUrl", top, s.BackendURL)) return e;
  if (const json* v = member(j, "deadAfter")) {
    if (!v->is_number()) return typeError("deadAfter", "число секунд", *v);
    // Out of range is held at the nearest bound rather than refusing the whole file.
    double ms = std::clamp(v->get<double>() * 1000.0, double(kMinDeadAfter.count()),
                           double(kMaxDeadAfter.count()));
    // The clamp comes before the cast: a huge number from the file might not fit an int64_t, while
    // the bounds do. Any fraction of a millisecond is cut off.
    s.DeadAfter = std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  std::string failover;
  if (auto e = readString(j, "failover", top, failover)) return e;
  s.Failover = ParseFailover(failover).value_or(FailoverMode::Group);
  return {};
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parserMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    size_t end = m.find("] ");
    if (end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// ---- edits ----

template <class T>
size_t eraseID(std::vector<T>& v, std::string_view id) {
  return std::erase_if(v, [&](const T& x) { return x.ID == id; });
}

template <class T>
T* findID(std::vector<T>& v, std::string_view id) {
  // The pointer goes into the vector, so it must not be used after an append or an erase.
  auto it = std::find_if(v.begin(), v.end(), [&](const T& x) { return x.ID == id; });
  return it == v.end() ? nullptr : &*it;
}

// What differs between custom games and custom apps in upsertCustom: the two refusal messages and
// the prefix of new ids.
struct CustomKind {
  const char* noName;
  const char* noProcess;
  const char* idPrefix;
};
constexpr CustomKind kGame{"укажите название игры", "укажите хотя бы один процесс игры", "custom-"};
constexpr CustomKind kApp{"укажите название приложения", "укажите хотя бы один процесс приложения",
                          "app-"};

// Checks and stores g in `list`; a new entry gets a fresh id with the kind's prefix.
// `added` tells the caller whether a new entry was appended.
core::Result<CustomGame> upsertCustom(std::vector<CustomGame>& list, CustomGame g,
                                      const CustomKind& kind, bool& added) {
  g.Name = core::TrimSpace(g.Name);
  g.Processes = normalizeProcesses(g.Processes);
  if (g.Name.empty()) return core::Fail(core::Error::New(kind.noName));
  if (g.Processes.empty()) return core::Fail(core::Error::New(kind.noProcess));
  // Set only once the checks have passed. After a refusal it still holds the caller's value, so
  // callers look at the result first.
  added = false;
  if (!g.ID.empty()) {
    if (CustomGame* stored = findID(list, g.ID)) {
      *stored = g;
      return g;
    }
  }
  // Reached both with an empty id and with one that is not in the list: an unknown id is replaced,
  // never stored.
  g.ID = kind.idPrefix + newID();
  list.push_back(g);
  added = true;
  return g;
}

}  // namespace

std::string newID() { return core::RandHex(kIDBytes); }

// Trims names, drops blank ones, adds a missing ".exe" and removes duplicates without regard to
// case. The first spelling and the order are kept: " Game.EXE ", "game" and "" give just
// "Game.EXE", because the second has the same lower-case key, "game.exe".
std::vector<std::string> normalizeProcesses(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : list) {
    std::string name = core::TrimSpace(entry);
    if (name.empty()) continue;
    std::string key = core::ToLower(name);
    if (!key.ends_with(".exe")) {
      name += ".exe";
      key += ".exe";
    }
    if (seen.insert(key).second) out.push_back(std::move(name));
  }
  return out;
}

core::Result<std::string> DefaultPath() {
  std::string base;
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
    base = std::string(h) + "/.config";
  } else {
    // The last resort when the environment gives no folder. getpwuid_r returns 0 even when the
    // user has no entry, so res is tested as well. The strings in pw lie inside buf, hence the
    // copy into base before the block ends.
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !pw.pw_dir ||
        pw.pw_dir[0] != '/') {
      return core::Fail(core::Error::New(
          "не удалось определить папку настроек: не заданы XDG_CONFIG_HOME и HOME"));
    }
    base = std::string(pw.pw_dir) + "/.config";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kFolder + "/" + kFileName;
}

// Touches no file: the path is only remembered for Save.
Settings Settings::New(std::string path) {
  Settings s;
  s.path_ = std::move(path);
  return s;
}

core::Result<Settings> Settings::Load() {
  auto path = DefaultPath();
  if (!path) return core::Fail(path.error());
  return LoadFile(*path);
}

core::Result<Settings> Settings::LoadFile(std::string path) {
  Settings s = New(std::move(path));
  auto data = core::ReadFile(s.path_);
  if (!data) return core::Fail(data.error());
  // No contents at all means a first start: defaults, with the path kept so that Save can create
  // the file. Contents that are present but empty go on to the parser, which refuses them.
  if (!*data) return s;

  core::Error cause;
  try {
    cause = readSettings(json::parse(**data), s);
  } catch (const json::exception& e) {
    cause = core::Error::New(parserMessage(e));
  }
  // Syntax errors and wrong types both end up here and get the file's path in front. The partly
  // read settings are dropped, not returned.
  if (cause) return core::Fail(core::Errorf("{}: {}", s.path_, cause));
  return s;
}

// The edits below change only memory, so a caller has to call this to keep them.
core::Error Settings::Save() const {
  if (path_.empty()) return core::Error::New("не задан путь файла настроек");
  // Invalid UTF-8 in a text is written as U+FFFD instead of failing the whole save.
  const std::string text =
      encodeSettings(*this).dump(2, ' ', false, json::error_handler_t::replace);
  return core::WriteFileAtomic(path_, text);
}

// Returns a copy, so changing it does not change the store; that takes UpsertServer. Inside the
// class this method's name hides the type, which is why the type is written settings::Server.
std::optional<settings::Server> Settings::Server(std::string_view id) const {
  for (const auto& s : Servers) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

core::Result<settings::Server> Settings::UpsertServer(settings::Server s) {
  s.Name = core::TrimSpace(s.Name);
  s.Exit = core::TrimSpace(s.Exit);
  s.Region = core::ToUpper(core::TrimSpace(s.Region));
  std::vector<std::string> fwd;
  for (const auto& f : s.Forwarders) {
    if (auto t = core::TrimSpace(f); !t.empty()) fwd.push_back(std::move(t));
  }
  s.Forwarders = std::move(fwd);
  // The key is left out of this check, and Validate is not used, because a blank key is allowed
  // when an existing entry is edited.
  if (auto err = validateFields(s)) return core::Fail(err);

  if (!s.ID.empty()) {
    if (settings::Server* stored = findID(Servers, s.ID)) {
      if (s.PSK.empty()) s.PSK = stored->PSK;  // an edit that leaves the key blank keeps it
      // Checked after the fill-in, so a stored key that is itself too short, say from a
      // hand-edited file, blocks the edit until a longer one is given.
      if (auto err = checkKey(s.PSK)) return core::Fail(err);
      *stored = s;
      return s;
    }
  }
  if (auto err = checkKey(s.PSK)) return core::Fail(err);
  s.ID = newID();
  Servers.push_back(s);
  if (SelectedServer.empty()) SelectedServer = s.ID;
  return s;
}

void Settings::DeleteServer(std::string_view id) {
  eraseID(Servers, id);
  // The erase has to come first, so that front() is a server that remains. id may be a view of
  // SelectedServer itself, so it must not be read after this assignment.
  if (SelectedServer == id) SelectedServer = Servers.empty() ? std::string() : Servers.front().ID;
}

core::Result<CustomGame> Settings::UpsertGame(CustomGame g) {
  bool added = false;
  return upsertCustom(CustomGames, std::move(g), kGame, added);
}

core::Result<CustomGame> Settings::UpsertApp(CustomGame g) {
  bool added = false;
  auto r = upsertCustom(CustomApps, std::move(g), kApp, added);
  // Only a new app is switched on. An edit leaves the switch alone, so renaming a disabled app
  // does not enable it.
  if (r && added) SetAppEnabled(r->ID, true);
  return r;
}

void Settings::DeleteGame(std::string_view id) {
  eraseID(CustomGames, id);
  // The selection is cleared, not moved to another game as DeleteServer does with servers.
  if (SelectedGame == id) SelectedGame.clear();
}

void Settings::DeleteApp(std::string_view id) {
  eraseID(CustomApps, id);
  // Without this the id of a deleted app would stay in EnabledApps and be written out by every
  // Save.
  SetAppEnabled(id, false);
}

bool Settings::AppEnabled(std::string_view id) const {
  return std::find(EnabledApps.begin(), EnabledApps.end(), id) != EnabledApps.end();
}

void Settings::SetAppEnabled(std::string_view id, bool on) {
  // Erasing first keeps an id from being listed twice. Enabling an app that is already on moves it
  // to the end of the list.
  std::erase(EnabledApps, id);
  if (on) EnabledApps.emplace_back(id);
}

core::Result<std::vector<Server>> BuiltinServers() {
  // This release carries no servers of its own: with a backend the relays come from it, and a
  // build without one uses the servers typed into the settings file.
  return std::vector<Server>{};
}

}  // namespace vb::settings
