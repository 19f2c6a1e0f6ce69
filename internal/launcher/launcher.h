// The launcher: a root service that starts the program for the user who asks, as that user,
// in their graphical session, with exactly CAP_NET_ADMIN and CAP_NET_RAW — so the desktop
// program gets its capture rights from a menu icon and never runs as root.
//
// Wire: a Unix stream socket (/run/vornaboost/launcher.sock under install::Root()), one request
// line and one reply line per connection:
//   "version"            → "ok 0.6.10"
//   "launch[ ARG]"       → "ok", or "bad-arg", "foreign-client", "no-session", "not-admin", ...
//   anything else        → "unknown"
// A request over 256 bytes, an unfinished line or silence for 10 s gets no reply. A launch may
// carry the asking program's standard output and error (SCM_RIGHTS): the started copy writes
// there — a terminal, the session's log — instead of into the service's journal; a headless copy
// prints its page's address (and token) there, to the user who asked and nobody else.
//
//   // service
//   launcher::Serve(ctx, {.Socket = launcher::SocketPath(), .Exe = exe, .Version = "0.6.10"});
//   // client
//   if (auto err = launcher::Request("--autostart")) ... // falls back to RunAsAdmin
//
// Thread safety: Serve runs one thread per connection and shares only read-only state; the
// client functions may be called from any thread.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"

#include <sys/types.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vb::launcher {

// The arguments a launch may carry; both sides check them.
const std::set<std::string>& allowedArgs();

// The service's socket.
std::string SocketPath();

// "not-admin": the user may not have capture rights; the service does not log it.
extern const core::Error errNotAdmin;

// Longest request line, in bytes, line feed included.
inline constexpr size_t kMaxRequest = 256;

// --- what the service learns about the peer and how it starts the program ---

struct Peer {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The program to start: who runs it, with what environment.
struct LaunchSpec {
  std::string Exe;                // the service's own executable
  std::vector<std::string> Args;  // after the program name
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;
  std::vector<std::string> Env;  // "NAME=value", allow-listed
  // Standard output and error of the program; -1 = /dev/null. Borrowed: Start duplicates them.
  int Stdout = -1;
  int Stderr = -1;
};

// The asking program's standard output and error, when it passed them; -1 when not.
struct Output {
  int Stdout = -1;
  int Stderr = -1;
};

// The service's view of the system; tests replace it.
class Platform {
 public:
  virtual ~Platform() = default;
  // The connected peer as the kernel recorded it at connect (SO_PEERCRED).
  virtual core::Result<Peer> PeerOf(int fd) = 0;
  // Whether the peer process runs exactly `exe` (same path, same file, not deleted), and its
  // environment — both read from one open /proc/<pid> whose owner is the peer's uid.
  virtual core::Result<bool> RunsExe(const Peer& p, const std::string& exe,
                                     std::vector<std::string>* env) = 0;
  // Whether `uid` may have capture rights, and its primary and supplementary groups.
  virtual core::Result<bool> MayElevate(uid_t uid, gid_t* gid, std::vector<gid_t>* groups) = 0;
  // Starts the program detached; returns once it has been exec'd (or failed to).
  virtual core::Error Start(const LaunchSpec& s) = 0;
};
Platform& RealPlatform();

// The groups whose members may have capture rights (root always may).
const std::vector<std::string>& adminGroups();

// The peer's environment reduced to what a desktop program needs; nothing that changes what
// code runs (LD_*, GTK_MODULES, GIO_*, PATH of the user) passes. PATH is the system's.
std::vector<std::string> allowedEnv(const std::vector<std::string>& peerEnv);
// DISPLAY or WAYLAND_DISPLAY, and XDG_RUNTIME_DIR.
bool hasSession(const std::vector<std::string>& env);

// --- server ---

struct ServerConfig {
  std::string Socket;   // path of the socket to serve
  std::string Exe;      // the service's own executable, as started
  std::string Version;  // the program's version
  core::Logger Log;
  Platform* Sys = nullptr;                          // RealPlatform() when null
  core::Duration Limit = std::chrono::seconds(10);  // per connection; shortened in tests
};

// Serves until ctx ends. Fails when the socket cannot be made; the service loop retries.
core::Error Serve(const core::Context& ctx, const ServerConfig& cfg);

// The service role: Serve, restarted 1 s after a failure, until ctx ends. Returns once every
// connection has ended (each one watches ctx).
void RunService(const core::Context& ctx, const ServerConfig& cfg);

// Starts the program for the peer of `fd`: the argument, the peer's program and session, its
// user's rights, then the start. Errors are the reply texts.
core::Error launch(int fd, const std::string& exe, const std::string& arg, Platform& sys,
                   Output out = {});
// The checks and the start shared by launch and Grant; `needGroup` false skips the rights check.
core::Error startFor(const Peer& peer, const std::string& exe, const std::string& arg,
                     bool needGroup, Platform& sys, Output out = {});

// --- client ---

// A request line and its reply through `socket`, within `limit`; `pass` are descriptors sent
// along with the line.
core::Result<std::string> call(const std::string& socket, const std::string& line,
                               core::Duration limit, std::span<const int> pass = {});
// Asks the service to start the program with `arg` (checked against allowedArgs first). The
// started copy writes to this process's standard output and error.
core::Error Request(const std::string& arg, const std::string& socket = SocketPath());
// The running service's version.
core::Result<std::string> ServiceVersion(const std::string& socket = SocketPath());

// Whether this process holds CAP_NET_ADMIN and CAP_NET_RAW in its effective set.
bool Elevated();

// The system's elevation prompt: pkexec runs this program's grant-and-drop step, which starts
// the program like the service's launch does — so even this path never leaves a root window.
core::Error RunAsAdmin(const std::string& exe, const std::string& arg);

// The grant-and-drop step, run as root by pkexec ("--grant [ARG]"): launch's checks and start
// for `peer` — the user named by PKEXEC_UID and the process that ran pkexec (our parent),
// whose environment stands in for the one pkexec cleared.
core::Error Grant(const std::string& exe, const std::string& arg, const Peer& peer, Platform& sys);

}  // namespace vb::launcher
