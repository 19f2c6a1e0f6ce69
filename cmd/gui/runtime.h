// Runtime: what every part of the controller shares — the logger and the dependencies, the
// operation lock, the shell's context and host, the page events and the background tasks. Each
// part (boost control, account access, servers, updates, settings, programs, window, tray) owns
// its fields and the lock that guards them; this header is where their order is written down.
//
// Lock order (the only place it is written down; a lock is taken only after those left of it):
//
//   opMu → BoostControl::mu_ → AccountAccess::mu_ → Servers::mu_ → Updates::mu_
//        → SettingsStore::mu_ → leaves
//
// `opMu` serialises reconciles, halting and shutdown and may be held for seconds. A part's `mu_`
// is held only for short reads and writes (the settings part's also while it writes its file):
// never across network I/O, a session start or stop, or an event emission that takes a part's
// lock. The boost part sends its status events with its own lock held, so that statuses leave in
// the order they were set; sending takes no controller lock. Leaves take no other lock while
// held: the environment and running-programs caches (env.h; their reader locks are taken with
// no part's lock held, because they read files), the browser sign-in's lock, `ctxMu_`,
// `tasksMu_`. Methods ending in Locked expect the caller to hold their own part's `mu_`.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include "cmd/gui/deps.h"
#include "cmd/gui/host.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace vb::gui {

class Runtime {
 public:
  Runtime(core::Logger log, Deps deps);
  ~Runtime();  // joins the background tasks still running
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  core::Logger& log() { return log_; }
  const Deps& deps() const { return deps_; }
  const core::Clock& clock() const { return clock_; }
  std::mutex& opMu() { return opMu_; }

  // Binds to the shell: a child of its context (cancelled by detach) and its host.
  core::Context attach(const core::Context& shellCtx, Host* host);
  // Cancels the context: the ticker and every background wait end.
  void cancel();
  // The window is gone: later events have nowhere to go.
  void detach();
  // The context background work runs under; background before attach.
  core::Context ctx();
  Host* host() const { return host_.load(); }

  // Sends an event to the page once there is one. Takes no part's lock.
  void emit(const std::string& event, const json& payload);
  // Where the whole State comes from; set once, before start-up.
  void setStateSource(std::function<State()> f) { state_ = std::move(f); }
  // Sends "account" with the whole State; nothing before start-up. Never with a part's lock held
  // (building the State takes them).
  void emitState();

  // Runs a background task (Deps::spawn when given, else a thread joined by waitTasks).
  void go(const char* name, std::function<void()> fn);
  // Waits for every background task started so far, and for those they start.
  void waitTasks();

  core::WallTime wallNow() const;
  int64_t nowMs() const;  // wall clock, ms since 1970-01-01 UTC

 private:
  core::Logger log_;
  const Deps deps_;
  const core::Clock& clock_;
  std::mutex opMu_;
  std::function<State()> state_;  // set before start-up

  std::mutex ctxMu_;
  core::Context ctx_;        // guarded by ctxMu_
  core::CancelFunc cancel_;  // guarded by ctxMu_
  std::atomic<Host*> host_{nullptr};

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;  // guarded by tasksMu_
};

}  // namespace vb::gui
