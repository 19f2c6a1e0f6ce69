// Failover: what a boost does when its exit stops answering. One per session slot (game,
// browsers, voice). The session tells it when it is stranded (tunnel::StrandWatch); with the
// "group" setting it moves the session to another node of the selected server's group whose exit
// answers a probe, else goes direct (the session stops, so the traffic keeps its way through the
// user's own network) and probes the group with growing waits (1 s, 2 s, 4 s … 30 s) until a node
// answers for two seconds, then brings the boost back. "direct" skips the move; "off" never moves
// and only reports.
//
//   booster::Failover f(cfg, hooks);          // hooks: Probe, Use, Direct, Changed
//   uint64_t gen = f.Prepare();               // before a session starts
//   ... session.OnStranded = [&, gen](bool s, auto lasted) { s ? f.Stranded(gen) : f.Recovered(gen,
//   lasted); }; f.Running(gen, group, nodeID);            // once it runs f.Stop(); // the boost
//   ended
//
// Journal: one warning when a stranding starts, one info line when it ends (recovered, moved or
// gone direct) with how long it lasted, and one when the boost comes back.
//
// A node that stranded the boost is not a target of later moves until the boost has come back
// from direct: two flaky nodes must not pass the game back and forth.
//
// Thread safety: every method may be called from any thread and never blocks on the hooks,
// except the destructor (and Close), which waits for the worker. The hooks run on the worker
// thread (Changed also on the caller of Stranded and Recovered), under no lock of Failover; a
// caller must not hold a lock that the hooks take while calling Close.
#pragma once

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/settings/settings.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vb::booster {

enum class FailoverState : uint8_t {
  Normal,    // the session carries the traffic (or nothing is running)
  Stranded,  // the session's exit does not answer; a move may be under way
  Direct,    // the session is stopped; the traffic goes through the user's own network
};

struct FailoverConfig {
  settings::FailoverMode Mode = settings::FailoverMode::Group;
  const core::Clock* Clock = nullptr;  // none: the system clock
  core::Logger Logger;
  std::string What = "игра";  // whose traffic, for the journal
  core::Duration FirstWait = std::chrono::seconds(1);
  core::Duration MaxWait = std::chrono::seconds(30);
  core::Duration Hold = std::chrono::seconds(2);  // how long a node must answer to come back to
};

struct FailoverHooks {
  // Whether the node's exit answers a probe; with `hold`, whether it keeps answering that long.
  std::function<bool(const core::Context&, const settings::Server& node, core::Duration hold)>
      Probe;
  // Runs the session on this node of the group (back: the boost returns from direct).
  std::function<core::Error(const settings::Server& node, bool back)> Use;
  // Stops the session; the traffic goes direct.
  std::function<void()> Direct;
  // The state the status should show now.
  std::function<void(FailoverState)> Changed;
};

class Failover {
 public:
  Failover(FailoverConfig cfg, FailoverHooks hooks);
  ~Failover();
  Failover(const Failover&) = delete;
  Failover& operator=(const Failover&) = delete;

  // The number of the next session, which its stranding reports must carry.
  uint64_t Prepare();
  // Session `gen` runs on the node `nodeID` of `group` (a server without nodes is its own one
  // node). Ends any probing left from before.
  void Running(uint64_t gen, settings::Server group, std::string nodeID);
  // Reports of session `gen`; older sessions' reports are ignored.
  void Stranded(uint64_t gen);
  void Recovered(uint64_t gen, core::Duration lasted);
  // The boost ended: nothing is moved or probed any more, a pending move is dropped.
  void Stop();
  // Stop, then waits for the worker (it may be inside a hook).
  void Close();

  FailoverState State() const;
  settings::FailoverMode Mode() const;
  // Takes effect from the next stranding.
  void SetMode(settings::FailoverMode m);

  // The order nodes are tried in: online before offline, then by load, earlier first on a tie;
  // `skip` left out.
  static std::vector<settings::Server> Candidates(const settings::Server& group,
                                                  const std::set<std::string>& skip);

 private:
  enum class job : uint8_t { None, Move, Probe };
  void loop(std::stop_token st);
  void move(const core::Context& ctx, uint64_t gen);
  void probeBack(const core::Context& ctx, uint64_t gen);
  // Still the job it was started as: the same session and no Stop or Running since.
  bool current(const core::Context& ctx, uint64_t gen) const;
  void changed(FailoverState s);

  const FailoverConfig cfg_;
  const FailoverHooks hooks_;
  const core::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  settings::FailoverMode mode_;                  // guarded by mu_
  uint64_t nextGen_ = 0;                         // guarded by mu_
  uint64_t gen_ = 0;                             // guarded by mu_: the running session; 0: none
  settings::Server group_;                       // guarded by mu_
  std::string node_;                             // guarded by mu_: the node's own ID
  FailoverState state_ = FailoverState::Normal;  // guarded by mu_
  std::set<std::string> failed_;                 // guarded by mu_: nodes that stranded this boost
  core::TimePoint strandedAt_{}, directAt_{};    // guarded by mu_
  job pending_ = job::None;                      // guarded by mu_
  core::Context jobCtx_;        // guarded by mu_: cancelled by Stop, Running, Close
  core::CancelFunc jobCancel_;  // guarded by mu_
  bool closing_ = false;        // guarded by mu_
  std::jthread worker_;         // last: joined before the rest goes
};

}  // namespace vb::booster
