// BoostControl: the boost itself — Start and Stop, the reconcile that brings the game, browser
// and voice sessions in line with what should run, the automatic second exit, halting when
// access to the relays is lost, the end of a session, and the quick server test.
//
//   BoostControl boost(rt, settings, servers, access, updates, tray);
//   core::Error err = boost.Start();   // "starting", the reconcile, then "active" or "idle"
//
// Thread safety: the fields are guarded by the controller's `mu`; reconciles, halting and
// shutdown take `opMu` first (see runtime.h). Start, Stop and the end handlers take the locks
// themselves; methods ending in Locked expect `mu` held.
#pragma once

#include "cmd/gui/access.h"
#include "cmd/gui/failover.h"
#include "cmd/gui/runtime.h"
#include "cmd/gui/servers.h"
#include "cmd/gui/session_slot.h"
#include "cmd/gui/tray.h"
#include "cmd/gui/updater.h"
#include "internal/games/games.h"

#include <optional>

namespace vb::gui {

// A game of the catalog that the page shows, by id.
std::optional<games::Game> visibleGame(const std::string& id);

class BoostControl {
 public:
  // `settings` is the controller's record, guarded by `mu`; it is only read here.
  BoostControl(Runtime& rt, const settings::Settings& settings, Servers& servers,
               AccountAccess& access, Updates& updates, TrayPresenter& tray);

  core::Error Start();
  core::Error Stop();
  // Brings every session in line with the settings, the relay lists and `boosting`.
  core::Error Reconcile();
  // Stops everything because access to the relays is gone; `reason` is shown as the status error.
  void HaltAccess(const std::string& reason);
  // Stops every session for good: nothing starts afterwards.
  void Shutdown();
  // Lets the server's paths ping briefly and answers with what they measured.
  std::pair<std::vector<PathView>, core::Error> TestServer(const std::string& id);
  // The ticker's second: sessions that ended by themselves are let go; the game session's
  // statistics go to the page while boosting.
  void Tick();
  // The sessions that carry tickets, for their renewal.
  void RenewTicket();

  core::Error requireIdleLocked() const;
  // Sign-out: the boost is off and the status idle; the next reconcile stops the sessions.
  void stopBoostingLocked();
  ActivityFacts activityLocked() const;
  const Status& statusLocked() const { return status_; }
  const AppsStatus& appsLocked() const { return apps_; }
  bool boostingLocked() const { return boosting_; }
  SessionPtr sessionLocked() const { return game_.currentLocked(); }
  SessionPtr appSessionLocked() const { return browser_.currentLocked(); }
  SessionPtr voiceSessionLocked() const { return voice_.currentLocked(); }
  std::string sessKeyLocked() const { return game_.keyLocked(); }
  std::string appSessKeyLocked() const { return browser_.keyLocked(); }
  // The second exit of the automatic route for this game and selected server, if any.
  std::optional<booster::Split> autoSplitLocked(const std::string& game,
                                                const settings::Server& s) const;

 private:
  // What the enabled applications contribute to each session.
  struct AppLists {
    std::vector<std::string> main, browser, voice;
  };
  AppLists classifyLocked() const;
  // What the browser and the voice slot should run for these processes.
  SlotPlan browserPlanLocked(const std::vector<std::string>& list, bool updateRequired);
  SlotPlan voicePlanLocked(const std::vector<std::string>& list, bool updateRequired);
  core::Result<SessionPtr> startRelaySession(SlotKind kind, const settings::Server& relay,
                                             const settings::Server& node,
                                             const booster::Targets& targets, int16_t priority,
                                             net::AddrPort dns, std::string_view what);
  // A slot's failover state changed: the game's goes into the status.
  void failoverChanged(SlotKind k);
  core::Result<protocol::Credentials> credentials();
  void onSessionEnded(const SessionPtr& x);
  void onAppSessionEnded(const SessionPtr& x);
  void onVoiceSessionEnded(const SessionPtr& x);
  // Sends the status to the page and the tray. Called with `mu` held, so statuses leave in the
  // order they were set (the sending takes no controller lock).
  void emitStatus(const Status& s);
  void emitApps();

  Runtime& rt_;
  const settings::Settings& settings_;
  Servers& servers_;
  AccountAccess& access_;
  Updates& updates_;
  TrayPresenter& tray_;

  bool boosting_ = false;  // guarded by mu: the user asked for the game to be boosted
  Status status_;          // guarded by mu
  AppsStatus apps_;        // guarded by mu
  SessionSlot game_, browser_, voice_;
  bool closed_ = false;  // guarded by mu: shutdown has run, nothing starts any more
  // Last: its workers call Reconcile, so it goes (and joins them) before everything else.
  FailoverHook failover_;
};

}  // namespace vb::gui
