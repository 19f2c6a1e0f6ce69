// App: the controller behind the page. One instance per process; the shell calls its exported
// methods on worker threads (several at once) and it pushes named events back through the Host.
// It is composed of parts that own their state — the boost control (sessions, status), account
// access (token, tickets, account view), the servers, updates and the tray presenter — and keeps
// the settings record, the views of the State, the settings commands and the ticker itself. The
// bound methods are thin calls into the parts. The locks and their order: runtime.h.
//
//   gui::App app(logger, logs, gui::DefaultDeps());
//   app.startup(windowCtx, &host);      // loads settings, starts the tray and the ticker
//   auto [state, err] = app.Start();    // boost the selected game
//   app.shutdown();                     // stops every session; the ticker ends with the context
//
// Thread safety: every exported method may be called from any thread.
#pragma once

#include "cmd/gui/access.h"
#include "cmd/gui/boost.h"
#include "cmd/gui/deps.h"
#include "cmd/gui/env.h"
#include "cmd/gui/host.h"
#include "cmd/gui/runtime.h"
#include "cmd/gui/servers.h"
#include "cmd/gui/tray.h"
#include "cmd/gui/updater.h"
#include "cmd/gui/views.h"
#include "internal/logbuf/buffer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vb::gui {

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
  // The kept journal lines with their numbers, oldest first.
  std::vector<logbuf::Entry> Logs();
  // Closes a running application of the catalog and starts it again as the desktop user, so
  // that its traffic takes the tunnel just switched on or off.
  core::Error RestartApp(const std::string& id);
  void ShowWindow();
  void CloseWindow();
  void QuitApp();

  // Account: sign-in steps answer with an AuthResult, the rest as the page expects (the State,
  // a list, or only an error).
  std::pair<AuthResult, core::Error> Register(const std::string& email,
                                              const std::string& password);
  std::pair<AuthResult, core::Error> Verify(const std::string& email, const std::string& code);
  std::pair<AuthResult, core::Error> Login(const std::string& email, const std::string& password);
  core::Error ResendCode(const std::string& email, bool reset);
  core::Error ForgotPassword(const std::string& email);
  std::pair<AuthResult, core::Error> ResetPassword(const std::string& email,
                                                   const std::string& code,
                                                   const std::string& password);
  std::pair<AuthResult, core::Error> LoginBrowser(const std::string& via);
  std::pair<AuthResult, core::Error> ConfirmBrowserLogin(bool yes);
  void CancelBrowserLogin();
  std::pair<json, core::Error> AuthProviders();
  StateErr Logout();
  std::pair<json, core::Error> Devices();
  core::Error LogoutOthers();
  core::Error ChangePassword(const std::string& current, const std::string& next);
  core::Error ChangeEmail(const std::string& email, const std::string& password);
  StateErr ConfirmEmail(const std::string& code);
  StateErr RefreshAccount();

  // Replaces the backend's relay lists (the account refresh does this; tests inject lists).
  void setRelays(std::vector<settings::Server> routes, std::vector<settings::Server> appRoutes,
                 std::vector<settings::Server> voiceRoutes, std::vector<net::Prefix> ruNets);

  // Waits for every background task started so far (tests use it to settle).
  void waitTasks();

 private:
  friend struct AppPeer;

  State stateLocked();
  // Sends "account" with the State; nothing before start-up. Never with `mu` held.
  void emitState();
  std::pair<AuthResult, core::Error> authResult(const core::Result<SignIn>& r);
  std::vector<GameView> gameViews();
  std::vector<AppView> appViews();
  std::vector<GameView> gameViewsLocked();
  std::vector<AppView> appViewsLocked();
  procs::NameSet runningSet();
  Env envLocked();

  void ticker(core::Context ctx);
  void tick(uint64_t i);

  core::Error save();
  StateErr saveAndReconcileLocked(std::unique_lock<std::mutex>& lk);
  StateErr savedStateLocked();
  bool trayOnClose();
  void trayToggleBoost();

  // Set once.
  Runtime rt_;
  std::shared_ptr<logbuf::Buffer> logs_;
  core::Error loadErr_;
  EnvCache env_;  // own locks; refreshed off `mu` by GetState, start-up and the ticker

  // Guarded by mu.
  settings::Settings settings_;
  bool settingsLoaded_ = false;
  bool autostart_ = false;

  // The parts; each owns its fields, guarded as its header says.
  Servers servers_;
  Updates updates_;
  AccountAccess access_;
  TrayPresenter tray_;
  BoostControl boost_;

  std::atomic<bool> quitting_{false};
  std::jthread ticker_;
  std::atomic<uint64_t> ticks_{0};  // completed ticker seconds
};

}  // namespace vb::gui
