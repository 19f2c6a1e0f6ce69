// Port owners and process matching: whether the socket behind a local IPv4 UDP or TCP port
// belongs to one of the user's selected programs, what a process's executable path is, and
// whether that path matches the user's list of process names.
//
//   NameSet games = lowerSet({"TslGame.exe", "Bin\\Win64\\Game.exe"});
//   ownerIndex idx(SystemSockets(), getpid());
//   auto game = idx.Selected(Proto::UDP, 5000, games);   // Result<bool>
//   auto tcp = idx.Selected(Proto::TCP, 5000, games, {local, remote, 443});
//
// Name set entries are lower-cased executable names ("game.exe") or path tails with at least
// one backslash ("x\game.exe"); a path matches by its file name, or by ending in a backslash
// followed by a tail entry. Paths use backslashes: on Linux a program run under Wine or Proton
// is known by the Windows path of its executable (its command line says it), so catalog names
// like "tslgame.exe" match; other programs by their /proc/<pid>/exe path, whose slashes count
// as backslashes.
//
// Cost: a look-up asks the kernel (sock_diag) for the sockets of that one port (UDP: the kernel
// looks the socket up by the packet's addresses; without them it filters its table), never reads
// the whole table, and looks for them only among the descriptors of the selected programs'
// processes. Every other process is only listed (when a process may have been created since the
// last listing) and its path read once per process, never its descriptors. So a look-up costs about
// the same on a desktop with thousands of sockets as on an empty one.
//
// Thread safety: the free functions and SystemSockets() may be called from any thread. An
// ownerIndex has no lock: its user serialises calls.
#pragma once

#include "internal/core/clock.h"
#include "internal/core/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vb::capture {

using NameSet = std::unordered_set<std::string>;

// Lower-cases every entry with core::ToLower, the one case mapping of process names.
NameSet lowerSet(const std::vector<std::string>& names);

// `path` is already lower-cased.
bool matchProcess(std::string_view path, const NameSet& set);

// The lower-cased full executable path of a process (see above for Wine/Proton).
core::Result<std::string> processPath(uint32_t pid);

using PathFunc = std::function<core::Result<std::string>(uint32_t)>;

// Whether process `pid` is one of `set`: never this program itself (`self`), never the idle
// and system processes (pid 4 and below), never a process whose path cannot be read.
bool ownedBy(uint32_t pid, uint32_t self, const NameSet& set, const PathFunc& path = processPath);

enum class Proto { UDP, TCP };

// The two ends of the packet being judged, as it shows them (IPv4 addresses in network order):
// the kernel then answers from its socket tables at once instead of walking them, which on a
// machine with many sockets costs up to milliseconds.
struct Peers {
  std::array<uint8_t, 4> LocalIP{};
  std::array<uint8_t, 4> RemoteIP{};
  uint16_t RemotePort = 0;  // 0: unknown, the port alone is looked for
};

// What the owner look-up reads from the system; tests give their own.
class SocketSource {
 public:
  virtual ~SocketSource() = default;
  // The inodes of the sockets bound to a local port, IPv4 and IPv6 (a dual-stack socket carries
  // IPv4 too); TCP sockets in the listening state are left out, so a port maps to the
  // connection that uses it, not to a listener. Empty when the port has no socket.
  virtual core::Result<std::vector<uint64_t>> PortSockets(Proto p, uint16_t port,
                                                          const Peers& conn) = 0;
  // The id of the newest process or thread (it changes whenever one is created), so that the
  // process list is read only when it can hold something new; nullopt when unknown.
  virtual std::optional<uint64_t> LastPid() = 0;
  // Every process now running: its id and a tag that changes when the id is used again by a
  // new process (on Linux the inode of /proc/<pid>, which the listing gives for free).
  struct ProcTag {
    uint32_t pid;
    uint64_t tag;
  };
  virtual std::vector<ProcTag> Pids() = 0;
  // When the process started (a pid used again by a new process starts later); nullopt when it
  // is gone.
  virtual std::optional<uint64_t> StartTime(uint32_t pid) = 0;
  virtual core::Result<std::string> Path(uint32_t pid) = 0;
  // The socket inodes among the process's descriptors (empty when it is gone).
  virtual std::vector<uint64_t> SocketInodes(uint32_t pid) = 0;
};

// /proc and sock_diag.
SocketSource& SystemSockets();

// Which ports belong to selected programs, with what it has learnt about processes kept
// between look-ups.
class ownerIndex {
 public:
  // A process met less than `young` ago may still exec its real program (a launcher's fork, a
  // wrapper like timeout or nice): its path is read again at every listing until then.
  ownerIndex(SocketSource& src, uint32_t self,
             std::chrono::steady_clock::duration young = std::chrono::seconds(2))
      : src_(src), self_(self), young_(young) {}

  // Whether the socket on a local port is held by a process whose path matches `set` (never
  // this program, never pid 4 or below). An error only when the socket table cannot be read.
  // With Listing::Bounded the process list is read at most once per kListGap: a look-up that
  // would have needed a fresher list answers "not selected" and Unsure() tells so, for the
  // caller to ask again with Listing::Always off the packet path. On a machine where builds or
  // browsers create tasks all the time, this keeps a burst of other programs' new sockets from
  // listing /proc for each one.
  enum class Listing { Always, Bounded };
  static constexpr auto kListGap = std::chrono::milliseconds(50);
  core::Result<bool> Selected(Proto p, uint16_t port, const NameSet& set, const Peers& conn = {},
                              Listing listing = Listing::Always);
  bool Unsure() const { return unsure_; }

  // Meets the processes started since the last call and forgets those that have ended (their
  // paths are read now, so a look-up does not have to); returns the pids met. The list is read
  // only when a process or thread has been created since it was last read.
  std::vector<uint32_t> Refresh(Listing listing = Listing::Always);

  // How many times a process's descriptors have been read, in all; for tests.
  uint64_t Walks() const { return walks_; }

 private:
  struct proc {
    uint64_t start = 0;
    uint64_t tag = 0;
    std::string path;          // empty: unreadable
    bool provisional = false;  // a Wine loader that has not yet shown the program it runs
    std::chrono::steady_clock::time_point metAt{};
    bool walked = false;  // `inodes` is known
    std::unordered_set<uint64_t> inodes;
  };
  bool heldBySelected(const std::vector<uint64_t>& inodes, const NameSet& set, Listing listing);
  bool selected(uint32_t pid, const proc& pr, const NameSet& set) const;
  // The known processes that `set` selects. Kept between look-ups and brought up to date as
  // processes come, change path and go: matching every process of a desktop against the set at
  // each look-up cost more than the look-up itself.
  const std::vector<uint32_t>& selectedPids(const NameSet& set);
  // Process `pid` was met, read again or forgotten: its place among the selected ones follows.
  void reconsider(uint32_t pid);
  // Reads the path of a process met before again (same process, same start).
  void relearn(uint32_t pid, proc& pr);
  void walk(uint32_t pid, proc& pr);
  void forget(uint32_t pid);
  proc learn(uint32_t pid, uint64_t start);

  SocketSource& src_;
  uint32_t self_;
  std::chrono::steady_clock::duration young_;
  std::unordered_map<uint32_t, proc> procs_;
  std::unordered_map<uint64_t, uint32_t> inodeOwner_;  // sockets of walked processes
  // The processes that may still change path (young or provisional, see `young`) as last seen:
  // a look-up reads these again instead of going through every process.
  std::vector<uint32_t> unsettled_;
  bool selValid_ = false;  // selPids_ answers for selSet_
  NameSet selSet_;         // the set selPids_ was drawn for
  std::vector<uint32_t> selPids_;
  uint64_t walks_ = 0;
  std::optional<uint64_t> lastPid_;  // LastPid() when the list was last read
  std::chrono::steady_clock::time_point listedAt_{};
  bool unsure_ = false;
};

// One socket of a sock_diag answer.
struct DiagRow {
  uint16_t port = 0;
  uint64_t inode = 0;
  uint8_t state = 0;
};

// Parses one read of a sock_diag dump (netlink messages) into `rows`: true once the dump's end
// is in it, an error for a kernel error or a message that does not fit the buffer ("sock_diag:
// …").
core::Result<bool> parseDiag(std::span<const uint8_t> msgs, std::vector<DiagRow>& rows);

}  // namespace vb::capture
