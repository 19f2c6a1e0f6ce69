// Runtime: what every part of the controller shares — the logger and the dependencies, the two
// controller locks, the shell's context and host, and the background tasks. The parts (boost
// control, account access, servers, updates, tray) each own their fields; the locks that guard
// those fields live here so that the one lock order holds across all of them.
//
// Lock order (the only place it is written down):
//   opMu  → mu → (ctxMu_ | tasksMu_ | a part's private lock, e.g. the status publisher's)
// `opMu` serialises reconciles, halting and shutdown and may be held for seconds. `mu` guards
// every part field marked "guarded by mu" and is held only for short reads and writes: never
// across network I/O, a session start or stop, or an event emission that takes `mu` itself.
// The environment cache's reader lock (env.h) is held while files are read, so it is taken only
// without `mu` (before it, never inside it).
// Methods ending in Locked expect the caller to hold `mu`.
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
  std::mutex& mu() { return mu_; }

  // Binds to the shell: a child of its context (cancelled by detach) and its host.
  core::Context attach(const core::Context& shellCtx, Host* host);
  // Cancels the context: the ticker and every background wait end.
  void cancel();
  // The window is gone: later events have nowhere to go.
  void detach();
  // The context background work runs under; background before attach.
  core::Context ctx();
  Host* host() const { return host_.load(); }

  // Sends an event to the page once there is one. Does not take `mu`.
  void emit(const std::string& event, const json& payload);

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
  std::mutex mu_;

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
