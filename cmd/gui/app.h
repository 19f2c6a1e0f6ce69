// App: the controller behind the page. One instance per process; the shell calls its page
// methods on worker threads (several at once) and it pushes named events back through the Host.
// The App is wiring: it builds the parts — the settings, the servers, updates, account access,
// the tray presenter, the boost control, the programs and the window — lets each bind its own
// page methods, composes the State from their snapshots, and runs the ticker. Each part owns
// its state and its lock; the lock order: runtime.h.
//
//   gui::App app(logger, logs, gui::DefaultDeps());
//   app.BindPage(sink);                 // every part's page methods, by name
//   app.startup(windowCtx, &host);      // loads settings, starts the tray and the ticker
//   app.shutdown();                     // stops every session; the ticker ends with the context
//
// A new page method is written in its part (declared there, bound in its Bind) and in the page.
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include "cmd/gui/access.h"
#include "cmd/gui/binder.h"
#include "cmd/gui/boost.h"
#include "cmd/gui/deps.h"
#include "cmd/gui/env.h"
#include "cmd/gui/host.h"
#include "cmd/gui/programs.h"
#include "cmd/gui/runtime.h"
#include "cmd/gui/servers.h"
#include "cmd/gui/settings_store.h"
#include "cmd/gui/tray.h"
#include "cmd/gui/updater.h"
#include "cmd/gui/views.h"
#include "cmd/gui/window.h"
#include "internal/logbuf/buffer.h"

#include <atomic>
#include <memory>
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

// The catalog's games and applications with their running (and enabled) flags.
std::vector<GameView> gameViews(const procs::NameSet& running);
std::vector<AppView> appViews(const settings::Settings& st, const procs::NameSet& running);

class App {
 public:
  App(core::Logger log, std::shared_ptr<logbuf::Buffer> logs, Deps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hands every page method to `bind`, each bound by its part; answers what was bound.
  std::vector<MethodInfo> BindPage(const Binder::Sink& bind);

  // Shell hooks.
  void startup(const core::Context& ctx, Host* host);
  void shutdown();
  bool beforeClose() { return window_.beforeClose(); }
  void fitWindow() { window_.fitWindow(); }
  void ShowWindow() { window_.ShowWindow(); }

  // The State the page renders; reads the environment and the running programs first when
  // theirs are old (never under a lock).
  State GetState();
  // The kept journal lines with their numbers, oldest first.
  std::vector<logbuf::Entry> Logs();

  // Replaces the backend's relay lists (the account refresh does this; tests inject lists).
  void setRelays(std::vector<settings::Server> routes, std::vector<settings::Server> appRoutes,
                 std::vector<settings::Server> voiceRoutes, std::vector<net::Prefix> ruNets);

  // Waits for every background task started so far (tests use it to settle).
  void waitTasks();

 private:
  friend struct AppPeer;
  friend class TestApp;

  // The State from the parts' snapshots and the cached readings: no I/O, no lock held long.
  State state();

  void ticker(core::Context ctx);
  void tick(uint64_t i);
  void trayToggleBoost();

  // Set once.
  Runtime rt_;
  std::shared_ptr<logbuf::Buffer> logs_;
  EnvCache env_;  // own locks; refreshed off every part's lock by GetState, start-up, the ticker

  // The parts; each owns its fields and its lock (runtime.h).
  SettingsStore settings_;
  Servers servers_;
  Updates updates_;
  AccountAccess access_;
  TrayPresenter tray_;
  BoostControl boost_;
  Programs programs_;
  WindowControl window_;

  std::jthread ticker_;
  std::atomic<uint64_t> ticks_{0};  // completed ticker seconds
};

}  // namespace vb::gui
