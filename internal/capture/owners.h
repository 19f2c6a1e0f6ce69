// Port owners and process matching: which process owns a local IPv4 UDP or TCP port (from the
// system's socket tables, cached briefly), what a process's executable path is, and whether
// that path matches the user's list of process names.
//
//   NameSet games = lowerSet({"TslGame.exe", "Bin\\Win64\\Game.exe"});
//   ownerTable udp(200ms, udpPortOwners);
//   auto pid = udp.owner(5000, clock.Now());      // Result<optional<pid>>
//   if (pid && *pid && ownedBy(**pid, getpid(), games)) ...
//
// Name set entries are lower-cased executable names ("game.exe") or path tails with at least
// one backslash ("x\game.exe"); a path matches by its file name, or by ending in a backslash
// followed by a tail entry. Paths use backslashes: on Linux a program run under Wine or Proton
// is known by the Windows path of its executable (its command line says it), so catalog names
// like "tslgame.exe" match; other programs by their /proc/<pid>/exe path, whose slashes count
// as backslashes.
//
// Thread safety: the free functions may be called from any thread. An ownerTable has no lock:
// its user serialises calls (the capturer holds its own mutex around them).
#pragma once

#include "internal/core/clock.h"
#include "internal/core/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vb::capture {

using NameSet = std::unordered_set<std::string>;
using PortOwners = std::unordered_map<uint16_t, uint32_t>;  // local port → process id

// Lower-cases every entry with core::ToLower, the one case mapping of process names.
NameSet lowerSet(const std::vector<std::string>& names);

// `path` is already lower-cased.
bool matchProcess(std::string_view path, const NameSet& set);

// Socket tables keyed by local port (the local address is ignored). TCP rows in the listening
// state are skipped, so a port maps to the connection that uses it, not to a listener.
core::Result<PortOwners> udpPortOwners();
core::Result<PortOwners> tcpPortOwners();

// The lower-cased full executable path of a process (see above for Wine/Proton).
core::Result<std::string> processPath(uint32_t pid);

using PathFunc = std::function<core::Result<std::string>(uint32_t)>;

// Whether process `pid` is one of `set`: never this program itself (`self`), never the idle
// and system processes (pid 4 and below), never a process whose path cannot be read.
bool ownedBy(uint32_t pid, uint32_t self, const NameSet& set, const PathFunc& path = processPath);

// A cached port → owner map with a time-to-live.
class ownerTable {
 public:
  using Fetch = std::function<core::Result<PortOwners>()>;
  ownerTable(core::Duration ttl, Fetch fetch) : ttl_(ttl), fetch_(std::move(fetch)) {}

  // The owner of a local port: nullopt when the port has none. A port missing from a table
  // that is still fresh is fetched for at once, so a socket created a moment ago is found.
  // A failed fetch returns its error and keeps the previous table.
  core::Result<std::optional<uint32_t>> owner(uint16_t port, core::TimePoint now);

 private:
  core::Duration ttl_;
  Fetch fetch_;
  std::optional<PortOwners> m_;
  core::TimePoint at_{};
};

// One row of a /proc/net/{udp,tcp}{,6} table.
struct SocketRow {
  uint16_t port = 0;
  uint64_t inode = 0;
  bool listening = false;
};

// Parses the text of such a table; `name` is used in errors ("<name>: битая таблица").
core::Result<std::vector<SocketRow>> parseSocketTable(std::string_view text, std::string_view name);

}  // namespace vb::capture
