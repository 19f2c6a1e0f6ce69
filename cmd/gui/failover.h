// FailoverHook: the controller's side of booster::Failover, one per session slot (game,
// browsers, voice). It tells a slot's reconcile which node of the server group to run on and
// whether to run at all (direct), binds each session's stranding reports to the slot's failover,
// probes nodes for it, and turns the game slot's state into the status texts.
//
// What BoostControl does with it (the whole wiring):
//   - at the top of Reconcile: configureLocked(settings);
//   - building a slot's plan under the boost part's `mu_`: Key += keySuffixLocked(slot); Wanted
//   false while
//     directLocked(slot); the node started on is nodeLocked(slot, group);
//   - starting the session (without `mu_`): arm(slot, cfg, group, node) before the start,
//     running(slot, group, node, gen) once it runs;
//   - the boost ended (Stop, sign-out, halt, a session's own end, a fresh Start): stop(slot);
//   - Shutdown: Close() before taking `opMu`;
//   - the status: describeLocked() fills Status::Health and Status::Note.
//
// Thread safety: the override fields are guarded by the boost part's `mu_`; the failovers have
// locks of their own, taken after `mu_` when both are held. Its hooks (Use, Direct) run on the
// failovers' worker threads and call the controller's Reconcile, which takes `opMu` and `mu_`:
// Close must therefore be called with neither held.
#pragma once

#include "cmd/gui/runtime.h"
#include "cmd/gui/views.h"
#include "internal/booster/failover.h"
#include "internal/booster/types.h"
#include "internal/settings/settings.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vb::gui {

enum class SlotKind : uint8_t { Game, Browser, Voice };

class FailoverHook {
 public:
  struct Actions {
    // Brings the sessions in line (BoostControl::Reconcile).
    std::function<core::Error()> reconcile;
    // A slot's failover state changed: the status should be told again. Called without `mu_`.
    std::function<void(SlotKind)> changed;
    // Credentials for a probe (the ticket when accounts are on).
    std::function<core::Result<protocol::Credentials>()> credentials;
  };

  // `mu` is the boost part's lock: it guards this hook's state as it guards the slots'.
  FailoverHook(Runtime& rt, std::mutex& mu, Actions actions);
  ~FailoverHook();

  // Reads the two settings (Reconcile does, so each session starts with the record's values).
  void configureLocked(const settings::Settings& s);

  std::string keySuffixLocked(SlotKind k) const;
  bool directLocked(SlotKind k) const;
  // The node to start on: the failover's choice, else the group's own (PickNode). The copy
  // carries the group's ID, as PickNode's does.
  settings::Server nodeLocked(SlotKind k, const settings::Server& group) const;

  // Before a session starts: its dead-after time and the stranding reports, bound to a new
  // session number (returned).
  uint64_t arm(SlotKind k, booster::StartConfig& cfg);
  // The session numbered `gen` runs on `node` (as nodeLocked gave it) of `group`.
  void running(SlotKind k, uint64_t gen, const settings::Server& group,
               const settings::Server& node);
  // The slot's boost ended: no move, no probe, no override.
  void stopLocked(SlotKind k);
  void Close();

  booster::FailoverState stateLocked(SlotKind k) const;
  // Health ("", "stranded", "direct") and the sentence the page shows for the game slot.
  std::pair<std::string, std::string> describeLocked() const;

 private:
  struct slot {
    std::unique_ptr<booster::Failover> f;
    std::optional<settings::Server> node;  // guarded by mu_: the node the failover chose
    bool direct = false;                   // guarded by mu_
  };
  slot& at(SlotKind k) { return slots_[static_cast<size_t>(k)]; }
  const slot& at(SlotKind k) const { return slots_[static_cast<size_t>(k)]; }
  void make(SlotKind k);
  bool probe(const core::Context& ctx, const settings::Server& node, core::Duration hold);
  core::Error use(SlotKind k, const settings::Server& node);
  void direct(SlotKind k);

  Runtime& rt_;
  std::mutex& mu_;
  Actions actions_;
  settings::FailoverMode mode_ = settings::FailoverMode::Group;        // guarded by mu
  std::chrono::milliseconds deadAfter_ = settings::kDefaultDeadAfter;  // guarded by mu
  std::array<slot, 3> slots_;
};

// The node of the group that PickNode chose, with its own ID (PickNode's copy carries the
// group's); the group itself when it has no nodes.
settings::Server nodeOf(const settings::Server& group, const settings::Server& picked);

}  // namespace vb::gui
