// AccountAccess: the signed-in account as the controller holds it — the backend client, the
// session token and its protected copy in the settings, the account view the page shows, the
// sign-in steps, the access ticket for the relays and its renewal, the account refresh that
// brings the relay lists, and the activity reports. Without a backend client accounts are
// switched off: sign-in steps answer "аккаунты выключены", a ticket request fails the same way
// and the periodic work does nothing.
//
//   access.Init();                                       // start-up, once the settings are loaded
//   auto r = access.Login("a@b.ru", "пароль");          // "ok" (signed in) or "verify"
//   auto t = access.Ticket(ctx, /*force=*/false);      // t.creds: reused while 30 minutes are left
//
// A refusal (401) of a token that is no longer the one held — the user signed out or in again
// while the request was out — changes nothing: only the login that was refused is forgotten.
//
// The part tells the rest of the controller what it must follow through AccountEvent, and a
// ticket request's caller through TicketResult; it never reaches into another part above it.
//
// Thread safety: the fields are guarded by the part's own `mu_` (see runtime.h for the order),
// except the browser sign-in's cancel function, which has its own lock, never held together
// with `mu_`. The methods take `mu_` themselves, never across a backend request or an event.
#pragma once

#include "cmd/gui/runtime.h"
#include "cmd/gui/binder.h"
#include "cmd/gui/servers.h"
#include "cmd/gui/session_slot.h"
#include "cmd/gui/settings_store.h"
#include "cmd/gui/updater.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace vb::gui {

// "Вход в аккаунт сброшен — …": why every boost stopped when the backend refused the login.
extern const char* const kLoginLostReason;

// What the activity report needs to know of the boost; the caller reads it.
struct ActivityFacts {
  bool anySession = false;  // a game, browser or voice session exists
  std::string game;         // the boosted game's id while boosting, else empty
};

// A change of the login that the boost must follow. Delivered to the subscribers on the thread
// that made the change, with none of this part's locks held.
enum class AccountEvent {
  SignedIn,    // a boost that waited for access can start now
  LoginLost,   // the backend refused the login: every boost stops, kLoginLostReason shown
  SigningOut,  // the user signs out: the boost is off and the status idle, before the login goes
  SignedOut,   // the login is gone: the sessions it carried stop
};

// A ticket request's outcome: the ticket, and whether the backend refused the login, which the
// caller must follow by stopping every boost (the request may run inside a reconcile, so the
// part cannot stop them itself).
struct TicketResult {
  core::Result<protocol::Credentials> creds;
  bool loginLost = false;
};

// A sign-in step's outcome; the binding adds the State.
struct SignIn {
  std::string Status;  // "ok", "verify", "confirm" (browser: the account awaits the user's word)
                       // or "declined" (the user said it is not theirs)
  std::string Email;
};

// A sign-in step as the page gets it: its AuthResult with the State after it, or the error.
std::pair<AuthResult, core::Error> authAnswer(const core::Result<SignIn>& r,
                                              const std::function<State()>& state);

class AccountAccess {
 public:
  AccountAccess(Runtime& rt, SettingsStore& settings, Servers& servers, Updates& updates);
  // Before start-up only.
  void Subscribe(std::function<void(AccountEvent)> f) { subscribers_.push_back(std::move(f)); }

  // Start-up, with the settings loaded: the backend client (the build's origin, else the
  // settings' backendUrl; a refused address leaves accounts off with a line in the log) and the
  // saved login. An unreadable saved token starts signed out; the e-mail is still offered.
  void Init();
  // Whether there is a backend client (fixed once Init has run).
  bool enabled() const;
  AccountView view() const;
  void setToken(std::string token);

  // Sign-in steps (each answers the page; backend refusals come back as the backend wrote them).
  core::Result<SignIn> Register(const std::string& email, const std::string& password);
  core::Result<SignIn> Verify(const std::string& email, const std::string& code);
  core::Result<SignIn> Login(const std::string& email, const std::string& password);
  core::Error ResendCode(const std::string& email, bool reset);
  core::Error ForgotPassword(const std::string& email);
  core::Result<SignIn> ResetPassword(const std::string& email, const std::string& code,
                                     const std::string& password);
  // Sends the user's browser to the backend's sign-in page and waits (5 minutes at most) for it
  // to come back with a code. A newer one ends an older one with "Вход отменён.". The account
  // that arrives is not used yet: "confirm" names it, and ConfirmBrowserLogin decides.
  core::Result<SignIn> LoginBrowser(const std::string& via);
  // The user's word on the account a browser sign-in brought: yes signs in with it ("ok"); no
  // ends that session at the backend and stays as before ("declined").
  core::Result<SignIn> ConfirmBrowserLogin(bool yes);
  void CancelBrowserLogin();
  // The backend's list of sign-in providers as it is; an empty object without a backend.
  std::pair<json, core::Error> AuthProviders();
  // Signs out here at once; the backend is told with the old token (its answer is ignored).
  void Logout();
  std::pair<json, core::Error> Devices();  // null beside an error
  core::Error LogoutOthers();
  core::Error ChangePassword(const std::string& current, const std::string& next);
  core::Error ChangeEmail(const std::string& email, const std::string& password);
  core::Error ConfirmEmail(const std::string& code);

  // An access ticket for the relays: the held one while enough of its life remains, unless
  // `force`; else a fresh one from the backend. A refused login stops every boost.
  TicketResult Ticket(const core::Context& ctx, bool force);
  // Gives the running sessions a fresh ticket when the held one is about to expire. The first
  // running one of game, browser, voice must take it before the others are given it. Answers
  // whether the backend refused the login meanwhile (see TicketResult).
  bool RenewTicket(const SessionPtr& game, const SessionPtr& browser, const SessionPtr& voice);
  // Who is signed in and the relay lists; nothing to do without a client or a login.
  core::Error Refresh(const core::Context& ctx);
  // The page's refresh: as Refresh, within the sign-in steps' time limit.
  core::Error RefreshNow();
  // Tells the backend what is boosted: a changed report at once, an unchanged one once a minute.
  void ReportActivity(const ActivityFacts& facts);

  // Page methods: the sign-in steps and the account's own requests.
  void Bind(Binder& b);

 private:
  friend struct AppPeer;

  core::Error authCall(const std::string& path, const json& body, json* out);
  core::Error accountCall(const std::string& method, const std::string& path, const json* body,
                          json* out);
  core::Result<SignIn> finishLogin(const json& reply);
  // Ends a session at the backend that this program will not use; its answer is ignored.
  void endSession(const std::string& token);
  core::Error saveLoginLocked(const std::string& email, const std::string& token);
  void clearLoginLocked();
  void loseLoginLocked(const core::Error& cause);
  void publish(AccountEvent e);
  // loseLoginLocked when `token` is still the one held; says whether it was.
  bool loseLoginIfCurrent(const std::string& token, const core::Error& cause);
  core::Result<std::string> protect(std::string_view plain) const;
  core::Result<std::string> unprotect(std::string_view text) const;

  Runtime& rt_;
  SettingsStore& settings_;
  Servers& servers_;
  Updates& updates_;
  std::vector<std::function<void(AccountEvent)>> subscribers_;  // set before start-up

  mutable std::mutex mu_;
  std::shared_ptr<AccountAPI> acct_;  // guarded by mu_; set once by Init, null: accounts off
  std::string base_;                  // guarded by mu_; the backend origin
  std::string token_;                 // guarded by mu_
  AccountView account_;               // guarded by mu_
  protocol::Credentials cred_;        // guarded by mu_
  core::WallTime credExp_{};          // guarded by mu_
  std::string actKey_;                // guarded by mu_: the last activity report attempted
  core::TimePoint actAt_{};           // guarded by mu_
  std::atomic<bool> activityInFlight_{false};
  // SECURITY: a browser sign-in's account is shown before it is used, since a code planted by
  // someone else would sign this program in as them. Guarded by mu_.
  json arrivedReply_;
  std::string arrivedToken_;

  std::mutex browserMu_;            // never held together with `mu_`
  core::CancelFunc browserCancel_;  // guarded by browserMu_: the waiting browser sign-in
  uint64_t browserGen_ = 0;         // guarded by browserMu_
};

}  // namespace vb::gui
