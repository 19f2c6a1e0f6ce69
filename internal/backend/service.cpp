// The Service's wiring: options, routes of the API, the door of signed-in handlers, and the
// answers every part shares. The handlers live by concern in accounts.cpp, sessions.cpp and
// tickets.cpp.
#include "internal/backend/service.h"
#include "internal/backend/service_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace vb::backend {

using namespace svc;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // gmtime_r fills the caller's struct, whereas gmtime's shared buffer could be overwritten by
  // another handler running at the same time.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::string> Service::CanonicalEmail(const std::string& raw) {
  size_t a = raw.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::nullopt;
  size_t b = raw.find_last_not_of(" \t\r\n");
  std::string e = raw.substr(a, b - a + 1);
  // Counted in bytes, after trimming.
  if (e.size() > 254) return std::nullopt;
  for (char& c : e) {
    // As a signed char, a byte above 0x7f would be negative and fall under the <= 0x20 test. Inner
    // spaces and line breaks are refused, as are characters that separate or quote addresses in a
    // mail header.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"')
      return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t at = e.find('@');
  // Exactly one @ is allowed, with something before it.
  if (at == 0 || at == std::string::npos || e.find('@', at + 1) != std::string::npos)
    return std::nullopt;
  std::string domain = e.substr(at + 1);
  size_t dot = domain.find('.');
  // The domain needs a dot that is neither its first nor its last character: "a@b", "a@.b" and
  // "a@b." are all refused.
  if (domain.empty() || dot == 0 || dot == std::string::npos || domain.back() == '.')
    return std::nullopt;
  return e;
}

Service::Service(ServiceOptions opts, Store& store, Mailer& mail, RouteTable& routes,
                 TicketIssuer issuer, core::Logger log)
    : opts_(std::move(opts)),
      store_(store),
      mail_(mail),
      routes_(routes),
      issuer_(std::move(issuer)),
      log_(std::move(log)),
      logins_(opts_.Guesses),
      codes_(opts_.Guesses),
      letters_(LetterLimit, FailWindowSec) {
  // Hashes a random token that is kept nowhere, at the same cost as real passwords. This takes one
  // full hash during construction; if it fails, decoyHash_ stays empty.
  if (auto h = HashPassword(NewToken(), opts_.Cost)) decoyHash_ = std::move(*h);
  // A pool given by the caller is only borrowed and must outlive the Service; otherwise the
  // Service creates and owns one. Either way the code uses hashing_.
  hashing_ = opts_.Hashing;
  if (!hashing_) {
    ownHashing_ = std::make_unique<HashPool>(HashPool::DefaultThreads(), opts_.HashQueue);
    hashing_ = ownHashing_.get();
  }
  AppLoginOptions al = opts_.BrowserLogin;
  // Replaces whatever clock the options carried, so the browser sign-in and the Service agree on
  // the time. This lambda and the one below hold `this`, so they are valid only while the Service
  // lives.
  al.Now = [this] { return now(); };
  appLogin_ = std::make_unique<AppLogin>(
      std::move(al), store_, log_,
      [this](const User& u, const Request& r, int64_t t) { return startSession(u, r, t); });
}

// Handlers should take the time from here and not from UnixNow(), or a fake clock would not move
// them.
int64_t Service::now() const { return opts_.Now ? opts_.Now() : UnixNow(); }

// The registered handlers hold `this`, so the Service must outlive the router and any server
// running it. Routes made with `bind` are open to anyone; those made with `authed` pass through
// Authed first.
void Service::Register(Router& r) {
  auto bind = [this](Response (Service::*m)(const Request&)) {
    return [this, m](const Request& q) { return (this->*m)(q); };
  };
  auto authed = [this](BodyKind body, Response (Service::*m)(const Call&)) {
    return Authed(body, [this, m](const Call& c) { return (this->*m)(c); });
  };
  r.Handle("POST", "/api/auth/register", bind(&Service::registerUser));
  r.Handle("POST", "/api/auth/verify", bind(&Service::verify));
  r.Handle("POST", "/api/auth/login", bind(&Service::login));
  r.Handle("POST", "/api/auth/resend", bind(&Service::resend));
  r.Handle("POST", "/api/auth/forgot", bind(&Service::forgot));
  r.Handle("POST", "/api/auth/reset", bind(&Service::reset));
  r.Handle("POST", "/api/auth/logout", authed(BodyKind::None, &Service::logout));
  appLogin_->Register(r);
  r.Handle("GET", "/api/account/devices", authed(BodyKind::None, &Service::devices));
  r.Handle("POST", "/api/account/logout-others", authed(BodyKind::None, &Service::logoutOthers));
  r.Handle("POST", "/api/account/password", authed(BodyKind::JsonObject, &Service::password));
  r.Handle("POST", "/api/account/email", authed(BodyKind::JsonObject, &Service::email));
  r.Handle("POST", "/api/account/email/confirm",
           authed(BodyKind::JsonObject, &Service::emailConfirm));
  r.Handle("POST", "/api/ticket", authed(BodyKind::None, &Service::ticket));
  r.Handle("GET", "/api/me", authed(BodyKind::None, &Service::me));
  r.Handle("GET", "/api/routes", authed(BodyKind::None, &Service::routes));
  r.Handle("POST", "/api/activity", authed(BodyKind::JsonObject, &Service::activity));
  // A fixed answer that needs no sign-in: no newer version is named and none is required.
  r.Handle("GET", "/api/update", [](const Request&) {
    return Response::Json(200, json{{"latest", nullptr}, {"required", false}});
  });
}

HandlerFunc Service::Authed(BodyKind body, std::function<Response(const Call&)> h) {
  return [this, body, h = std::move(h)](const Request& r) {
    // Call keeps a reference to the request, so a handler must not store it beyond its own return.
    Call c{r, {}, {}, nullptr};
    // Authentication comes before parsing, so a caller who is not signed in gets the same refusal
    // whatever the body holds.
    if (auto fail = authenticate(c)) return *fail;
    // With BodyKind::None a body that was sent anyway is ignored and c.Body stays null.
    if (body == BodyKind::JsonObject) {
      auto parsed = objectBody(r);
      if (!parsed) return badRequest();
      c.Body = std::move(*parsed);
    }
    return h(c);
  };
}

Response Service::tooMany(int64_t wait) const {
  // Rounds seconds up to whole minutes, with 1 as the least: 60 gives 1, 61 gives 2, and 0 gives
  // 1, so the text never says to wait 0 minutes.
  int64_t minutes = std::max<int64_t>(1, (wait + 59) / 60);
  return Response::Error(
      429, "too_many_attempts",
      fmt::format("Слишком много попыток. Попробуйте снова через {} мин.", minutes));
}

// The details go only to the log; the client gets a fixed text that reveals nothing of the cause.
Response Service::internal(const core::Error& e) const {
  log_.Error("запрос не выполнен", {{"err", e}});
  return Response::Error(500, "internal", "Внутренняя ошибка сервера. Попробуйте позже.");
}

}  // namespace vb::backend
