// AccountAccess: the signed-in account as the controller holds it — the backend client, the
// session token, the account view the page shows, the access ticket for the relays and its
// renewal, and the periodic account work. Without a backend client accounts are switched off:
// a ticket request fails with "аккаунты выключены" and the periodic work does nothing.
//
//   auto cred = access.Ticket(ctx, /*force=*/false);   // reused while it has 30 minutes left
//
// Thread safety: the fields are guarded by the controller's `mu` (see runtime.h); the methods
// without the Locked suffix take it themselves, never across a backend request.
#pragma once

#include "cmd/gui/runtime.h"
#include "cmd/gui/session_slot.h"

#include <atomic>
#include <memory>
#include <string>

namespace vb::gui {

class AccountAccess {
 public:
  explicit AccountAccess(Runtime& rt);

  // Whether there is a backend client at all (set once).
  bool enabled() const { return acct_ != nullptr; }
  // The account view at start-up: the e-mail saved in the settings.
  void initLocked(const std::string& email);
  const AccountView& viewLocked() const { return account_; }
  void setTokenLocked(std::string token) { token_ = std::move(token); }

  // An access ticket for the relays: the held one while enough of its life remains, unless
  // `force`; else a fresh one from the backend.
  core::Result<protocol::Credentials> Ticket(const core::Context& ctx, bool force);
  // Gives the running sessions a fresh ticket when the held one is about to expire. The first
  // running one of game, browser, voice must take it before the others are given it.
  void RenewTicket(const SessionPtr& game, const SessionPtr& browser, const SessionPtr& voice);
  // Who is signed in and the relay lists; nothing to do without a backend client.
  core::Error Refresh(const core::Context& ctx);
  // The activity report; nothing is sent without a backend client.
  void ReportActivity();

 private:
  Runtime& rt_;
  const std::shared_ptr<AccountAPI> acct_;  // set once; null: accounts switched off

  std::string token_;           // guarded by mu
  AccountView account_;         // guarded by mu
  protocol::Credentials cred_;  // guarded by mu
  core::WallTime credExp_{};    // guarded by mu
  std::string actKey_;          // guarded by mu: the last activity reported
  core::TimePoint actAt_{};     // guarded by mu
  std::atomic<bool> activityInFlight_{false};
};

}  // namespace vb::gui
