// AppLogin: the program's sign-in through the browser with an outside provider (Twitch). The
// backend runs the OAuth2 authorization-code flow with PKCE itself and ends it with a one-time
// hand-off code that only the program, on this computer, receives and redeems.
//
// The browser's road:
//   GET /app-login?port=P&state=S&challenge=C&via=twitch
//                                                the program's start page sent the browser here
//                                                (C, optional: SHA-256 of the program's verifier,
//                                                base64url); P and S are checked and
//     → 302 provider's authorize page              remembered under our own state T, with a PKCE
//                                                  verifier; a cookie binds T to this browser
//   GET /app-login/callback?code=C&state=T       the provider sent the browser back; C is swapped
//     → 302 http://127.0.0.1:P/callback            for the user's verified e-mail, the account is
//           ?state=S&code=H                        found or made, H is minted (60 s, single use)
//   POST /api/auth/app-handoff/redeem {"code":H, "verifier":V}
//                                                the program: a session, with the device policy
//                                                of a password sign-in. A code of a sign-in that
//                                                named C is redeemed only with V whose SHA-256 is
//                                                C, and a V is accepted only for such a code: a
//                                                code from someone else's sign-in, delivered to
//                                                the program, signs nobody in.
//
//   AppLogin al({.Providers = {TwitchProvider(id, secret)}, .Now = now}, store, log, starter);
//   al.Register(router);
//
// SECURITY: the browser is only ever sent to the provider's configured authorize URL or to
// 127.0.0.1 at a port checked to be 1–65535; the program's state goes back untouched. Hand-off
// codes are kept only as their SHA-256. Flows and codes live in memory, a bounded number of each
// (a restart ends the sign-ins in progress; the user starts again).
// Thread safety: handlers run concurrently; the two tables lock themselves. The callback waits
// for the provider (two requests, each limited by ProviderTimeout) on the server's worker thread.
#pragma once

#include "internal/backend/server.h"
#include "internal/backend/store.h"
#include "internal/core/context.h"
#include "internal/core/logger.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vb::backend {

using namespace std::chrono_literals;

// One outside sign-in provider: an OAuth2 server with an OpenID Connect user-info endpoint that
// reports `email` and `email_verified`.
struct OAuthProvider {
  std::string Name;   // the `via` word and the member of /api/auth/providers
  std::string Title;  // how pages name it
  std::string ClientID;
  std::string ClientSecret;  // never logged
  std::string AuthorizeURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::string Scope;
};

// Twitch's OpenID Connect endpoints; the URLs can be replaced afterwards (tests, a proxy).
OAuthProvider TwitchProvider(std::string clientID, std::string clientSecret);

struct AppLoginOptions {
  std::vector<OAuthProvider> Providers;
  // How browsers reach this backend ("https://api.vorna.example"), for the redirect URI that the
  // provider sends the browser back to. Empty: Scheme + "://" + the request's Host.
  std::string PublicURL;
  std::string Scheme = "https";
  std::function<int64_t()> Now;  // Unix seconds; the system clock when empty
  core::Duration ProviderTimeout = 10s;
};

class AppLogin {
 public:
  // Starts a session for the user as a password sign-in would (device policy included).
  using SessionStarter = std::function<Response(const User&, const Request&, int64_t now)>;

  AppLogin(AppLoginOptions opts, Store& store, core::Logger log, SessionStarter start);
  // /api/auth/providers, /app-login, /app-login/callback, /api/auth/app-handoff/redeem.
  void Register(Router& r);

 private:
  // One sign-in between /app-login and the provider's answer, under our own state.
  struct flow {
    size_t provider = 0;
    uint16_t port = 0;
    std::string programState;
    std::string programChallenge;  // the program's, empty for a program that sent none
    std::string verifier;          // PKCE with the provider
    std::string redirectURI;
    bool secureCookie = false;
    int64_t expires = 0;
  };
  struct handoff {
    int64_t userID = 0;
    int64_t expires = 0;
    std::string programChallenge;
  };

  int64_t now() const;
  Response providers(const Request& r);
  Response start(const Request& r);
  Response callback(const Request& r);
  Response redeem(const Request& r);
  // The account of a provider-verified address: found, or made without a password.
  core::Result<User> accountFor(const std::string& email, int64_t t);
  std::string mintHandoff(int64_t userID, int64_t t, std::string programChallenge);

  AppLoginOptions opts_;
  Store& store_;
  core::Logger log_;
  SessionStarter start_;
  std::mutex mu_;
  std::map<std::string, flow> flows_;        // by our state; guarded by mu_
  std::map<std::string, handoff> handoffs_;  // by SHA-256 of the code; guarded by mu_
};

}  // namespace vb::backend
