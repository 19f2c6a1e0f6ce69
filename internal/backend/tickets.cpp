// Tickets and routes: the access tickets the exits accept, and the list of routes.
#include "internal/backend/service.h"
#include "internal/backend/service_internal.h"

#include "internal/core/base64.h"
#include "internal/core/rand.h"

#include <chrono>

namespace vb::backend {

using namespace svc;

TicketIssuer KeyringIssuer(std::shared_ptr<const ticket::Keyring> ring) {
  return [ring = std::move(ring)](uint64_t user, int64_t issued,
                                  int64_t expires) -> core::Result<IssuedTicket> {
    ticket::Ticket t;
    t.UserID = user;
    t.Issued = std::chrono::system_clock::time_point(std::chrono::seconds(issued));
    t.Expires = std::chrono::system_clock::time_point(std::chrono::seconds(expires));
    // A fresh key per ticket: a key that leaks from one client opens nothing else.
    core::RandBytes(t.Key);
    auto sealed = ring->Seal(t);
    return IssuedTicket{std::vector<uint8_t>(sealed.begin(), sealed.end()), t.Key};
  };
}

Response Service::ticket(const Call& c) {
  if (!issuer_)
    return Response::Error(503, "tickets_off", "Выдача ключей доступа на сервере не настроена.");
  int64_t t = now();
  int64_t expires = t + opts_.TicketTTLSec;
  auto tk = issuer_(static_cast<uint64_t>(c.U.ID), t, expires);
  if (!tk) return internal(tk.error());
  return Response::Json(200, json{{"ticket", core::Base64(tk->Ticket)},
                                  {"key", core::Base64(tk->Key)},
                                  {"expires", Rfc3339(expires)}});
}

Response Service::routes(const Call&) { return Response::Json(200, routes_.Reply(now())); }

}  // namespace vb::backend
