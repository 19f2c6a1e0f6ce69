// The settings file: everything the client remembers between runs (the user's choices, their own
// games, applications and servers, the enabled applications, the saved sign-in), and the Server
// record — the one description of a relay server or server group, whether typed into the file or
// built from the backend's route list — with the two operations every tunnel start needs:
// turning a server into tunnel paths and picking the least loaded node of a group.
//
//   auto s = settings::Load();                  // $XDG_CONFIG_HOME/VornaBooster/settings.json
//   if (!s) ... s.error().text() ...            // missing file: defaults, no error
//   s->SelectedGame = "cs2";
//   if (auto err = s->Save()) ...               // temp file + fsync + rename, mode 0600
//   auto node = server.PickNode();              // a copy keyed by the group's id
//   auto paths = node.Paths();                  // "Напрямую", "Через …", "Маршрут N"
//
// File layout: keys in a fixed order, empty lists written as null, some members left out when
// empty or false, two-space indentation, no line feed after the closing brace. Unknown members
// are ignored when reading.
//
// Thread safety: a Settings record has no lock of its own; the owner (the controller) guards it.
// Server and CustomGame are plain values.
#pragma once

#include "internal/core/error.h"
#include "internal/tunnel/path_config.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb::settings {

// What a boost does when its exit stops answering: move to another node of the server's group
// and go direct when none answers ("group", the default), go direct at once ("direct"), or stay
// and only say so ("off"). The texts live in the settings file.
enum class FailoverMode : uint8_t { Group, Direct, Off };

// The mode a text names, exactly as FailoverText writes it; none for any other text.
constexpr std::optional<FailoverMode> ParseFailover(std::string_view text) {
  if (text == "group") return FailoverMode::Group;
  if (text == "direct") return FailoverMode::Direct;
  if (text == "off") return FailoverMode::Off;
  return std::nullopt;
}

constexpr std::string_view FailoverText(FailoverMode m) {
  switch (m) {
    case FailoverMode::Direct:
      return "direct";
    case FailoverMode::Off:
      return "off";
    default:
      return "group";
  }
}

// How long no path of a session may answer before it counts as stranded, and its bounds: below
// a second every ping interval would strand it, beyond a minute the game has long given up.
constexpr std::chrono::milliseconds kDefaultDeadAfter{3000};
constexpr std::chrono::milliseconds kMinDeadAfter{1000};
constexpr std::chrono::milliseconds kMaxDeadAfter{60000};

// A relay server, a backend route node, or a group of nodes. Only the first six fields are
// stored in the file; the rest are filled at run time from the backend.
struct Server {
  std::string ID;
  std::string Name;
  std::string Region;                   // at most 3 characters, upper case ("RU", "DE")
  std::string Exit;                     // host:port of the exit relay
  std::vector<std::string> Forwarders;  // host:port of each forwarder
  std::string PSK;                      // pre-shared key of the exit, at least 8 bytes

  std::vector<std::string> ForwarderNames;    // same order as Forwarders
  std::vector<std::string> ForwarderRegions;  // same order as Forwarders
  bool Offline = false;                       // for a group: every node is offline
  double Load = 0;                            // fraction: 0.9 is 90 %
  std::vector<Server> Nodes;                  // a group's members; empty for a single server

  // The direct path to Exit ("Напрямую"), then one path per forwarder, named "Через " + its
  // display name, or "Маршрут N" (N = index + 2) when it has none. No path has a bind address.
  std::vector<tunnel::PathConfig> Paths() const;
  // The node to use now: the least loaded online node below 90 % load, else the least loaded
  // online node, else the first node; earlier nodes win ties. The copy carries the group's ID
  // (so a session keyed by server id survives a change of node) and no Nodes. A server without
  // nodes is returned unchanged.
  Server PickNode() const;
  // The field checks, then a key of at least 8 bytes.
  [[nodiscard]] core::Error Validate() const;

  bool operator==(const Server&) const = default;
};

// A user-defined game or application.
struct CustomGame {
  std::string ID;
  std::string Name;
  std::vector<std::string> Processes;
  bool operator==(const CustomGame&) const = default;
};

class Settings {
 public:
  // A record with every default ("duplicate" mode, empty lists) bound to `path`.
  static Settings New(std::string path);

  // Reads the file at the standard location (DefaultPath). Fails only when that location cannot
  // be determined or LoadFile fails.
  [[nodiscard]] static core::Result<Settings> Load();
  // Reads the given file. A missing file gives the defaults and no error; other read errors are
  // returned as they are; a file that does not decode gives "<path>: <cause>".
  [[nodiscard]] static core::Result<Settings> LoadFile(std::string path);

  // Where this record was read from and is saved to; never written into the file.
  const std::string& Path() const { return path_; }

  // Writes the whole record: creates the folder (0700) when missing, writes path + ".tmp"
  // (0600), flushes it to disk and renames it over the file. On a failed rename the ".tmp" file
  // stays behind and the old file is left as it was. The record in memory is never changed.
  [[nodiscard]] core::Error Save() const;

  // The stored server with that id. (Named like the record type, so inside this class the type
  // is written settings::Server.)
  std::optional<settings::Server> Server(std::string_view id) const;

  // Adds a server (fresh id, selected when nothing is) or replaces the stored one with the same
  // id (an empty key keeps the stored key). Fields are trimmed and the region upper-cased
  // first; a failed check changes nothing.
  [[nodiscard]] core::Result<settings::Server> UpsertServer(settings::Server s);
  // Removes every server with that id; when it was the selected id, the selection moves to the
  // first remaining server, or to none.
  void DeleteServer(std::string_view id);

  // Add ("custom-" / "app-" + newID) or replace by id, after trimming the name and normalising
  // the processes. A new application is also enabled.
  [[nodiscard]] core::Result<CustomGame> UpsertGame(CustomGame g);
  [[nodiscard]] core::Result<CustomGame> UpsertApp(CustomGame g);
  // Remove every entry with that id; DeleteGame also clears SelectedGame when it is that id,
  // DeleteApp also disables the id.
  void DeleteGame(std::string_view id);
  void DeleteApp(std::string_view id);

  bool AppEnabled(std::string_view id) const;
  // Removes every copy of the id from EnabledApps; `on` appends it once at the end.
  void SetAppEnabled(std::string_view id, bool on);

  std::vector<settings::Server> Servers;  // typed in by the user; used without a backend
  std::vector<CustomGame> CustomGames;
  std::string SelectedGame;
  std::string SelectedServer;
  // Stored as "duplicate" or "best"; any other text, the empty one too, reads as "duplicate".
  tunnel::Mode Mode = tunnel::ModeDuplicate;
  bool TunnelTCP = false;
  bool PUBGLobby = false;    // omitted from the file when false
  bool NoAutoRoute = false;  // omitted when false
  bool NoTray = false;       // omitted when false
  std::vector<CustomGame> CustomApps;
  std::vector<std::string> EnabledApps;
  std::string AccountEmail;  // omitted when empty
  std::string AccountToken;  // protected form (see protect.h); omitted when empty
  std::string BackendURL;    // omitted when empty
  // "deadAfter", in seconds (fractions allowed, held within kMinDeadAfter…kMaxDeadAfter);
  // omitted at the default. Not on the page: a setting for those who edit the file.
  std::chrono::milliseconds DeadAfter = kDefaultDeadAfter;
  // "failover"; omitted at "group". An unknown text reads as "group".
  FailoverMode Failover = FailoverMode::Group;

 private:
  std::string path_;
};

// The standard location: the user's configuration folder ($XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config, else the home folder of the account) + "/VornaBooster/
// settings.json".
[[nodiscard]] core::Result<std::string> DefaultPath();

// The compiled-in servers for use without a backend. Empty in this version.
[[nodiscard]] core::Result<std::vector<Server>> BuiltinServers();

// Package helpers, exposed for the controller's own edits and for tests.

// 6 random bytes as 12 lower-case hex digits.
std::string newID();
// Trims entries, drops empty ones, appends ".exe" where missing (keeping the entry's own letter
// case) and keeps the first spelling of each name compared without letter case.
std::vector<std::string> normalizeProcesses(const std::vector<std::string>& list);
// "host:port" with an IPv6 host in brackets; the port decimal in 1…65535.
[[nodiscard]] core::Error validateHostPort(std::string_view text);
// Name, region length (in characters), exit and forwarder addresses, in that order.
[[nodiscard]] core::Error validateFields(const Server& s);

}  // namespace vb::settings
