// App: the controller behind the page. One instance per process; the shell calls its exported
// methods on worker threads (several at once) and it pushes named events back through the Host.
//
// Locks: `opMu` serialises reconciles, halting and shutdown and may be held for seconds;
// `mu` guards the fields marked so and is held only for short sections. `opMu` is always taken
// before `mu`; `mu` is never held across network I/O, a session start or stop, or an event
// emission that takes `mu` itself. Methods ending in Locked expect the caller to hold `mu`.
//
//   gui::App app(logger, logs, gui::DefaultDeps());
//   app.startup(windowCtx, &host);      // loads settings, starts the tray and the ticker
//   auto [state, err] = app.Start();    // boost the selected game
//   app.shutdown();                     // stops every session; the ticker ends with the context
//
// Thread safety: every exported method may be called from any thread.
#pragma once

#include "cmd/gui/host.h"
#include "cmd/gui/views.h"
#include "internal/apps/apps.h"
#include "internal/booster/types.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/games/games.h"
#include "internal/logbuf/buffer.h"
#include "internal/net/addr.h"
#include "internal/procs/procs.h"
#include "internal/protocol/credentials.h"
#include "internal/settings/settings.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vb::gui {

// The program version, one build-time text.
extern const char* const kVersion;

// "сначала остановите ускорение" and the other fixed answers the page may compare against.
extern const core::Error ErrNotIdle;
extern const core::Error ErrUpdateRequired;

// The backend client as the controller uses it: one JSON request. `body` may be null (no body),
// `out` may be null (the reply is not decoded). Absent when the build has no backend endpoint,
// which switches accounts off.
class AccountAPI {
 public:
  virtual ~AccountAPI() = default;
  virtual core::Error call(const core::Context& ctx, const std::string& method,
                           const std::string& path, const std::string& token, const json* body,
                           json* out) = 0;
};

// A short-lived tunnel client that probes a server's paths for the server test.
struct ProbeConfig {
  std::string PSK;
  protocol::Credentials Credentials;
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

// Everything the controller reaches outside itself. DefaultDeps() gives the real ones.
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
  std::shared_ptr<AccountAPI> acct;  // null: accounts switched off
  // Runs a background task; null: the controller's own joined threads.
  std::function<void(const char* name, std::function<void()>)> spawn;
  std::string testRelay;  // "name|region|host:port", empty in release builds
  std::string pubgExtra;  // comma-separated extra process names for pubg
};
Deps DefaultDeps();
// The real server-test client: a tunnel client that only pings its paths.
core::Result<std::unique_ptr<ProbeClient>> newTunnelProbe(ProbeConfig cfg);

// The DNS resolver reached through the exit for games that need it and for browsers.
net::AddrPort dnsResolver();
// IPv4 prefixes of the texts, host bits cleared; anything else skipped; order kept.
std::vector<net::Prefix> parseNets(const std::vector<std::string>& texts);
// The networks of the automatic second exit while the backend has sent none.
const std::vector<net::Prefix>& defaultRuNets();
// The test relay of a build-time text "name|region|host:port"; none unless all three are set.
std::vector<settings::Server> testServers(const std::string& spec);

// What happens on which second of the ticker (i counts from 0 at the first firing).
struct TickPlan {
  bool views = false;     // "games" and "apps"
  bool renewal = false;   // ticket renewal
  bool activity = false;  // activity report
  bool account = false;   // account refresh (with a backend client only)
  bool update = false;    // update check
};
TickPlan tickPlan(uint64_t i, bool backend);

using StateErr = std::pair<State, core::Error>;

class App {
 public:
  App(core::Logger log, std::shared_ptr<logbuf::Buffer> logs, Deps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Shell hooks.
  void startup(const core::Context& ctx, Host* host);
  void shutdown();
  bool beforeClose();
  void fitWindow();

  // Bound methods.
  State GetState();
  StateErr Start();
  StateErr Stop();
  std::pair<std::vector<PathView>, core::Error> TestServer(const std::string& id);
  StateErr SelectGame(const std::string& id);
  StateErr SelectServer(const std::string& id);
  StateErr SetMode(const std::string& mode);
  StateErr SetTunnelTCP(bool on);
  StateErr SetPUBGLobby(bool on);
  StateErr SetAutoRoute(bool on);
  StateErr SaveGame(const settings::CustomGame& g);
  StateErr DeleteGame(const std::string& id);
  StateErr SaveApp(const settings::CustomGame& g);
  StateErr DeleteApp(const std::string& id);
  StateErr SetAppEnabled(const std::string& id, bool on);
  StateErr SetAutostart(bool on);
  StateErr SetTrayOnClose(bool on);
  std::pair<std::vector<std::string>, core::Error> RunningProcesses();
  std::vector<std::string> Logs();
  void ShowWindow();
  void CloseWindow();
  void QuitApp();

  // Replaces the backend's relay lists (the account refresh does this; tests inject lists).
  void setRelays(std::vector<settings::Server> routes, std::vector<settings::Server> appRoutes,
                 std::vector<settings::Server> voiceRoutes, std::vector<net::Prefix> ruNets);

  // Waits for every background task started so far (tests use it to settle).
  void waitTasks();

 private:
  friend struct AppPeer;
  using SessionPtr = std::shared_ptr<booster::BoostSession>;

  // What the enabled applications contribute to each session.
  struct AppLists {
    std::vector<std::string> main, browser, voice;
  };

  // state
  State stateLocked();
  void emit(const std::string& event, const json& payload);
  void emitState();
  void emitStatus(const Status& s);
  void emitApps();
  std::vector<GameView> gameViews();
  std::vector<AppView> appViews();
  std::vector<GameView> gameViewsLocked();
  std::vector<AppView> appViewsLocked();
  procs::NameSet runningSet();
  std::vector<ServerView> serverViewsLocked();
  Env envLocked();

  // ticker and tasks
  void ticker(core::Context ctx);
  void tick(uint64_t i);
  void go(const char* name, std::function<void()> fn);
  core::Context baseCtx();
  int64_t nowMs();

  // boost
  core::Error reconcile();
  void onSessionEnded(const SessionPtr& x);
  void haltAccess(const std::string& reason);
  std::string selectedServerLocked();
  std::optional<settings::Server> serverLocked(const std::string& id);
  core::Error requireIdleLocked();
  std::optional<booster::Split> autoSplitLocked(const std::string& game, const settings::Server& s);
  AppLists classifyLocked();
  std::optional<games::Game> visibleGame(const std::string& id);
  void stopSession(const SessionPtr& s);

  // commands
  core::Error save();
  StateErr saveAndReconcileLocked(std::unique_lock<std::mutex>& lk);
  StateErr savedStateLocked();

  // sessions
  core::Error reconcileApps(const std::vector<std::string>& list, bool updateRequired);
  core::Error reconcileVoice(const std::vector<std::string>& list, bool updateRequired);
  core::Result<SessionPtr> startRelaySession(const settings::Server& relay,
                                             const booster::Targets& targets, bool backend,
                                             int16_t priority, net::AddrPort dns,
                                             std::string_view what);
  void onAppSessionEnded(const SessionPtr& x);
  void onVoiceSessionEnded(const SessionPtr& x);
  bool appsHeavyEnabledLocked();

  // account and access
  void initAccount();
  core::Result<protocol::Credentials> ticket(const core::Context& ctx, bool force);
  void refreshTicket();
  core::Error refreshAccount(const core::Context& ctx);
  void reportActivity();

  // updater
  void cleanupAfterUpdate();
  core::Error checkUpdate(const core::Context& ctx);

  // tray
  void startTray();
  void updateTray(const Status& s);
  void trayToggleBoost();
  bool trayOnClose();

  // Set once.
  core::Logger log;
  std::shared_ptr<logbuf::Buffer> logs;
  Deps deps_;
  const core::Clock& clock_;
  std::shared_ptr<AccountAPI> acct;
  std::vector<settings::Server> builtin;
  core::Error loadErr;

  // The shell's context and host: set by startup, empty before.
  std::mutex ctxMu_;
  core::Context ctx;         // guarded by ctxMu_
  core::CancelFunc cancel_;  // guarded by ctxMu_
  std::atomic<Host*> host_{nullptr};

  std::mutex opMu;
  std::mutex mu;
  // Guarded by mu.
  settings::Settings settings;
  bool settingsLoaded = false;
  SessionPtr session;
  std::string sessKey;
  SessionPtr appSession;
  std::string appSessKey;
  SessionPtr voiceSession;
  std::string voiceSessKey;
  bool boosting = false;
  Status status;
  AppsStatus apps;
  std::string token;
  AccountView account;
  std::vector<settings::Server> routes, appRoutes, voiceRoutes;
  std::vector<net::Prefix> ruNets;
  protocol::Credentials cred;
  core::WallTime credExp{};
  UpdateView update;
  bool autostart = false;
  std::string actKey;
  core::TimePoint actAt{};
  bool closed_ = false;  // shutdown has run: nothing starts any more

  std::atomic<std::shared_ptr<TrayItem>> trayBoost;
  std::atomic<bool> quitting{false};
  std::atomic<bool> trayRemoved_{false};
  std::atomic<bool> trayFailed_{false};  // no icon to come back through
  std::atomic<bool> activityInFlight_{false};

  // Background tasks and the ticker, joined by shutdown and the destructor.
  std::mutex tasksMu_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;  // guarded by tasksMu_
  std::jthread ticker_;
  std::atomic<uint64_t> ticks_{0};  // completed ticker seconds
};

}  // namespace vb::gui
