// Service: the backend's JSON API — accounts, sessions, tickets, routes, activity, and the
// browser sign-in (AppLogin) — as handlers on one Router. One place decides who the caller is
// (authenticate), one place starts a session (startSession, with the device policy), one place
// sends codes.
//
//   Service svc(opts, store, mailer, &table, issuer, log);
//   Router r; svc.Register(r);
//
// Time comes from opts.Now (Unix seconds), so code expiry, rate limits and the device policy are
// tested by moving a fake clock. Thread safety: handlers run concurrently; the Service is
// immutable after construction except for its limiters, which lock themselves.
#pragma once

#include "internal/backend/app_login.h"
#include "internal/backend/hash_pool.h"
#include "internal/backend/limiter.h"
#include "internal/backend/mail.h"
#include "internal/backend/routes.h"
#include "internal/backend/secrets.h"
#include "internal/backend/server.h"
#include "internal/backend/store.h"
#include "internal/core/logger.h"
#include "internal/ticket/ticket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vb::backend {

struct IssuedTicket {
  std::vector<uint8_t> Ticket;
  std::array<uint8_t, 32> Key{};
};

// Seals a ticket for the user, valid from issued to expires (Unix seconds).
using TicketIssuer =
    std::function<core::Result<IssuedTicket>(uint64_t userID, int64_t issued, int64_t expires)>;

// Seals with the first secret of the ring that the backend shares with its exits.
TicketIssuer KeyringIssuer(std::shared_ptr<const ticket::Keyring> ring);

struct ServiceOptions {
  // Program devices an account may be signed in on at once; 0 = no limit.
  int Devices = 1;
  int64_t TicketTTLSec = 6 * 3600;
  HashCost Cost = HashCost::Interactive;
  std::function<int64_t()> Now;  // Unix seconds; the system clock when empty
  // Sign-in through the browser; its Now is taken from the field above.
  AppLoginOptions BrowserLogin;
  // Password hashing: a pool of the caller's (tests), else one of HashPool::DefaultThreads()
  // threads with HashQueue waiting places.
  HashPool* Hashing = nullptr;
  size_t HashQueue = 4;
  // Wrong passwords and wrong codes, each limited per address and per client IP.
  GuessLimiter::Limits Guesses;
};

// What a handler of a signed-in caller is given: the request, the caller's account and session,
// and, for a handler that takes a body, the request's JSON object.
struct Call {
  const Request& Req;
  User U;
  Session S;
  nlohmann::ordered_json Body;  // an object when the handler takes a body, else null
};

enum class BodyKind { None, JsonObject };

class Service {
 public:
  Service(ServiceOptions opts, Store& store, Mailer& mail, RouteTable& routes, TicketIssuer issuer,
          core::Logger log);
  void Register(Router& r);

  // Exposed for the operator commands, which share the account rules with the API.
  static std::optional<std::string> CanonicalEmail(const std::string& raw);

  // The one door of every signed-in handler: 401 (with the reason of a revoked session) when
  // the caller is not signed in, then 400 when the handler takes a body and it is not a JSON
  // object; only then h. Other parts of the API that serve signed-in users register through it.
  HandlerFunc Authed(BodyKind body, std::function<Response(const Call&)> h);

 private:
  int64_t now() const;
  // Fills c.U and c.S, or answers why the caller is not let in.
  std::optional<Response> authenticate(Call& c);
  Response startSession(const User& u, const Request& r, int64_t now);
  std::optional<Response> checkCode(const User& u, const std::string& purpose,
                                    const std::string& code, const std::string& ip, int64_t now,
                                    Code* out);
  // A code letter; a registration's code carries the password it chose (passwordHash).
  std::optional<Response> sendCode(const User& u, const std::string& purpose, const std::string& to,
                                   const std::string& newEmail, int64_t now,
                                   const std::string& passwordHash = "");
  // Password hashing on the hash pool, for the client of r (dropped when it has gone).
  core::Result<std::string> hashPassword(const std::string& password, const Request& r);
  core::Result<bool> verifyPassword(const std::string& hash, const std::string& password,
                                    const Request& r);
  // 503 with Retry-After when the pool is full (or the client gone); 500 otherwise.
  Response hashFailure(const core::Error& e) const;
  // Any letter, within the letter limit of its address.
  std::optional<Response> sendLetter(const Letter& l, int64_t now);
  // The password of a signed-in caller asked again before a change to the account: counted
  // with the failed logins; 403, not 401, since a wrong one must not sign the program out.
  std::optional<Response> checkOwnPassword(const User& u, const std::string& password,
                                           const Request& r, int64_t now, const char* wrongText);
  Response tooMany(int64_t wait) const;
  Response internal(const core::Error& e) const;

  Response registerUser(const Request& r);
  Response verify(const Request& r);
  Response login(const Request& r);
  Response resend(const Request& r);
  Response forgot(const Request& r);
  Response reset(const Request& r);
  Response logout(const Call& c);
  Response devices(const Call& c);
  Response logoutOthers(const Call& c);
  Response password(const Call& c);
  Response email(const Call& c);
  Response emailConfirm(const Call& c);
  Response ticket(const Call& c);
  Response me(const Call& c);
  Response routes(const Call&);
  Response activity(const Call& c);

  ServiceOptions opts_;
  Store& store_;
  Mailer& mail_;
  RouteTable& routes_;
  TicketIssuer issuer_;
  core::Logger log_;
  GuessLimiter logins_;  // failed passwords per address and client IP
  GuessLimiter codes_;   // wrong codes per address and client IP
  Limiter letters_;      // letters per address
  std::unique_ptr<AppLogin> appLogin_;
  // What a wrong password of an unknown address is checked against (same cost as a known one).
  std::string decoyHash_;
  std::unique_ptr<HashPool> ownHashing_;
  std::atomic<int64_t> lastPurge_{0};  // when old sessions were last forgotten
  HashPool* hashing_ = nullptr;
};

// The system clock in Unix seconds (what an empty Now means).
int64_t UnixNow();
// RFC 3339 UTC text of a Unix time ("2026-12-15T11:00:00Z").
std::string Rfc3339(int64_t unix);

}  // namespace vb::backend
