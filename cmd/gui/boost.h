// BoostControl: the boost itself — Start and Stop, the reconcile that brings the game, browser
// and voice sessions in line with what should run, the automatic second exit, halting when
// access to the relays is lost, the end of a session, the quick server test, and the commands
// that change what is boosted (the game, the server, the mode, the applications).
//
//   BoostControl boost(rt, settings, servers, access, updates, tray);
//   core::Error err = boost.Start();   // "starting", the reconcile, then "active" or "idle"
//
// What a game needs beyond its processes (DNS through the exit, the lobby's TCP, the second
// exit) is read from its games::Traits; no game is named here.
//
// Thread safety: the fields are guarded by the part's own `mu_`; reconciles, halting and
// shutdown take `opMu` first (see runtime.h for the order). Every method takes the locks it
// needs itself; methods ending in Locked expect `mu_` held.
#pragma once

#include "cmd/gui/access.h"
#include "cmd/gui/binder.h"
#include "cmd/gui/failover.h"
#include "cmd/gui/runtime.h"
#include "cmd/gui/servers.h"
#include "cmd/gui/session_slot.h"
#include "cmd/gui/settings_store.h"
#include "cmd/gui/tray.h"
#include "cmd/gui/updater.h"
#include "internal/games/games.h"

#include <optional>

namespace vb::gui {

// A game of the catalog that the page shows, by id.
std::optional<games::Game> visibleGame(const std::string& id);

// The boost as the State shows it.
struct BoostView {
  Status status;
  AppsStatus apps;
};

class BoostControl {
 public:
  // Follows the account's changes (AccountEvent) from construction on.
  BoostControl(Runtime& rt, SettingsStore& settings, Servers& servers, AccountAccess& access,
               Updates& updates, TrayPresenter& tray);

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

  // The commands that change what is boosted (the settings part saves each change).
  core::Error SelectGame(const std::string& id);
  core::Error SelectServer(const std::string& id);
  core::Error SetMode(const std::string& mode);
  core::Error SetTunnelTCP(bool on);
  core::Error SetPUBGLobby(bool on);
  core::Error SetAutoRoute(bool on);
  core::Error SaveGame(const settings::CustomGame& g);
  core::Error DeleteGame(const std::string& id);
  core::Error SaveApp(const settings::CustomGame& g);
  core::Error DeleteApp(const std::string& id);
  core::Error SetAppEnabled(const std::string& id, bool on);

  BoostView view() const;
  Status status() const;
  // What the activity report says of the boost.
  ActivityFacts activity() const;

  // Page methods: Start, Stop, TestServer and the commands that change what is boosted.
  void Bind(Binder& b);

 private:
  friend struct AppPeer;

  // What the enabled applications contribute to each session.
  struct AppLists {
    std::vector<std::string> main, browser, voice;
  };
  static AppLists classify(const settings::Settings& st);
  // What the game, the browser and the voice slot should run.
  SlotPlan gamePlanLocked(const settings::Settings& st, const ServerLists& lists,
                          const std::string& selID, const std::optional<settings::Server>& sel,
                          const AppLists& apps, bool updateRequired);
  SlotPlan browserPlanLocked(const ServerLists& lists, const std::vector<std::string>& list,
                             bool updateRequired);
  SlotPlan voicePlanLocked(const ServerLists& lists, const std::vector<std::string>& list,
                           bool updateRequired);
  core::Result<SessionPtr> startRelaySession(SlotKind kind, const settings::Server& relay,
                                             const settings::Server& node,
                                             const booster::Targets& targets, int16_t priority,
                                             net::AddrPort dns, std::string_view what);
  // A slot's failover state changed: the game's goes into the status.
  void failoverChanged(SlotKind k);
  // The access ticket for a session or a test; a refused login stops every boost, later.
  core::Result<protocol::Credentials> credentials();
  void onAccount(AccountEvent e);
  void onSessionEnded(const SessionPtr& x);
  void onAppSessionEnded(const SessionPtr& x);
  void onVoiceSessionEnded(const SessionPtr& x);
  // The second exit of the automatic route for this game and selected server, if any.
  std::optional<booster::Split> autoSplit(const std::string& game, const settings::Server& s,
                                          const settings::Settings& st,
                                          const ServerLists& lists) const;
  // Runs `change` while the boost is off (else ErrNotIdle), so that it cannot start meanwhile.
  core::Error whileIdle(const std::function<core::Error()>& change);
  // A command that changes the settings while idle and then brings the sessions in line.
  core::Error changeAndReconcile(const std::function<core::Error()>& change, bool requireIdle);
  core::Error requireIdleLocked() const;
  // Sign-out: the boost is off and the status idle; the next reconcile stops the sessions.
  void stopBoosting();
  // Sends the status to the page and the tray. Called with `mu_` held, so statuses leave in the
  // order they were set (the sending takes no controller lock).
  void emitStatusLocked();
  void emitApps();

  Runtime& rt_;
  SettingsStore& settings_;
  Servers& servers_;
  AccountAccess& access_;
  Updates& updates_;
  TrayPresenter& tray_;

  mutable std::mutex mu_;
  bool boosting_ = false;               // guarded by mu_: the user asked for the game to be boosted
  Status status_;                       // guarded by mu_
  AppsStatus apps_;                     // guarded by mu_
  SessionSlot game_, browser_, voice_;  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_: shutdown has run, nothing starts any more
  // Last: its workers call Reconcile, so it goes (and joins them) before everything else.
  FailoverHook failover_;
};

}  // namespace vb::gui
