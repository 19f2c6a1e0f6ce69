// Everything the controller reaches outside itself, as values it is handed at construction:
// the session starter, clocks, process lists, the settings file, the backend client, the
// server-test client. DefaultDeps() gives the real ones; tests hand in fakes.
//
// Thread safety: a Deps is read-only once the controller holds it; each function may be called
// from any thread.
#pragma once

#include "cmd/gui/views.h"
#include "internal/api/client.h"
#include "internal/booster/types.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/procs/procs.h"
#include "internal/protocol/credentials.h"
#include "internal/settings/settings.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vb::gui {

// The program version, one build-time text.
extern const char* const kVersion;

// "сначала остановите ускорение" and the other fixed answers the page may compare against.
extern const core::Error ErrNotIdle;
extern const core::Error ErrUpdateRequired;
// After shutdown no session starts and no waiting step goes on, whoever asks.
extern const core::Error ErrClosing;

// The backend client as the controller uses it: one JSON request (see internal/api).
using AccountAPI = api::Caller;

// A short-lived tunnel client that probes a server's paths for the server test.
struct ProbeConfig {
  protocol::Credentials Credentials;  // the node's PSK, and the ticket when accounts are on
  std::vector<tunnel::PathConfig> Paths;
  core::Duration PingInterval{};
  core::Logger Logger;
};
class ProbeClient {
 public:
  virtual ~ProbeClient() = default;
  // Runs until ctx is done.
  virtual void Run(const core::Context& ctx) = 0;
  virtual std::vector<tunnel::PathStats> Stats() const = 0;
};
using ProbeFactory = std::function<core::Result<std::unique_ptr<ProbeClient>>(ProbeConfig)>;

struct Deps {
  booster::Starter start;
  const core::Clock* clock = nullptr;       // null: the system clock
  std::function<core::WallTime()> wallNow;  // null: system_clock::now
  std::function<core::Result<procs::NameSet>()> running;
  std::function<core::Result<std::vector<std::string>>(const std::vector<std::string>&)> candidates;
  // Where the settings file lives, and how a settings file is read.
  std::function<core::Result<std::string>()> settingsPath;
  std::function<core::Result<settings::Settings>(const std::string&)> loadSettingsFile;
  std::function<core::Result<std::vector<settings::Server>>()> builtinServers;
  std::function<core::Error()> flushDNS;
  std::function<bool()> winDivertPresent;
  std::function<bool()> admin;
  std::function<core::Result<std::string>()> executable;  // path of the running program
  std::function<bool(const std::string& exe)> autostartInstalled;
  std::function<core::Error(const std::string& exe, bool on)> setAutostart;
  ProbeFactory probe;
  // The process tools behind RestartApp.
  std::function<core::Result<std::vector<procs::Proc>>(const std::vector<std::string>&)> findProcs;
  std::function<void(const std::vector<procs::Proc>&, core::Duration limit)> closeProcs;
  // Starts again, as its user, the program a process found by findProcs ran (closed since).
  std::function<core::Error(const procs::Proc& p, const std::vector<std::string>& args)> reopen;
  // The backend client. Given here (tests), it is used as it is; else start-up makes one from
  // the build's origin or the settings' backendUrl, and without either accounts stay off.
  std::shared_ptr<AccountAPI> acct;
  std::string builtinBackend;  // the build's backend origin; empty: the settings decide
  // The saved login's protection (null: settings::Protect and Unprotect).
  std::function<core::Result<std::string>(std::string_view)> protect, unprotect;
  core::Duration browserLoginLimit{};  // zero: 5 minutes
  // Runs a background task; null: the controller's own joined threads.
  std::function<void(const char* name, std::function<void()>)> spawn;
  std::string testRelay;  // "name|region|host:port", empty in release builds
  // Comma-separated extra process names for the games whose traits take them.
  std::string extraProcesses;
};
Deps DefaultDeps();
// The real server-test client: a tunnel client that only pings its paths.
core::Result<std::unique_ptr<ProbeClient>> newTunnelProbe(ProbeConfig cfg);

}  // namespace vb::gui
