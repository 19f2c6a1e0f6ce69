#include "internal/backend/service.h"

#include "internal/core/base64.h"
#include "internal/core/rand.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

namespace vb::backend {

using json = nlohmann::ordered_json;

namespace {

constexpr int64_t CodeTTLSec = 10 * 60;
constexpr int MaxCodeTries = 5;
constexpr int FailLimit = 10;
constexpr int64_t FailWindowSec = 15 * 60;
// Letters per address in the same window: enough for a user who lost a few, too few to turn
// the backend into a mail cannon against someone's inbox.
constexpr int LetterLimit = 5;
// last_seen moves at most this often, so a busy client does not write on every call.
constexpr int64_t TouchEverySec = 60;
// An activity report older than this no longer says what the device does (reports come every
// few seconds while the program runs).
constexpr int64_t ActivityFreshSec = 120;
constexpr size_t MinPasswordBytes = 8;
// Argon2id reads the whole password; a cap keeps one request from costing more than the rest.
constexpr size_t MaxPasswordBytes = 1024;
constexpr size_t MaxTextBytes = 256;
constexpr size_t MaxApps = 64;

const char* const AppAgentPrefix = "VornaBoost/";

Response badRequest() { return Response::Error(400, "bad_request", "Неверный запрос."); }

Response unauthorized() { return Response::Error(401, "unauthorized", "Войдите в аккаунт."); }

Response invalidCode() {
  return Response::Error(400, "invalid_code",
                         "Неверный код. Проверьте письмо и попробуйте ещё раз.");
}

// The JSON object of a request body, or nothing when the body is not one.
std::optional<json> objectBody(const Request& r) {
  json j = json::parse(r.Body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A text member; nothing when present but not a text (a missing member reads as empty).
std::optional<std::string> text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Response> checkPassword(const std::string& p) {
  if (p.size() < MinPasswordBytes)
    return Response::Error(400, "weak_password", "Пароль должен быть не короче 8 символов.");
  if (p.size() > MaxPasswordBytes)
    return Response::Error(400, "weak_password", "Пароль слишком длинный.");
  return std::nullopt;
}

Response badEmail() {
  return Response::Error(400, "invalid_email", "Введите корректный адрес почты.");
}

std::string bearer(const Request& r) {
  std::string h = r.Header("authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (h.size() <= prefix.size() || h.compare(0, prefix.size(), prefix) != 0) return {};
  return h.substr(prefix.size());
}

bool isApp(const Request& r) { return r.Header("user-agent").rfind(AppAgentPrefix, 0) == 0; }

std::string otherDeviceMessage(const std::string& computer) {
  if (computer.empty())
    return "Вход в аккаунт выполнен на другом компьютере, поэтому здесь вход сброшен.";
  return fmt::format(
      "Вход в аккаунт выполнен на другом компьютере ({}), поэтому здесь вход "
      "сброшен.",
      computer);
}

Letter codeLetter(const std::string& purpose, const std::string& to, const std::string& code) {
  if (purpose == "reset")
    return Letter{to, "Сброс пароля Vorna Zever",
                  "Здравствуйте!\n\nКод для сброса пароля: " + code +
                      "\n\nКод действует 10 минут. Если вы не просили сбросить пароль, просто "
                      "удалите это письмо — пароль останется прежним.\n\nVorna Zever\n"};
  if (purpose == "email")
    return Letter{to, "Подтверждение новой почты Vorna Zever",
                  "Здравствуйте!\n\nКод для подтверждения нового адреса: " + code +
                      "\n\nКод действует 10 минут. Если вы не меняли почту в Vorna Zever, просто "
                      "удалите это письмо.\n\nVorna Zever\n"};
  return Letter{to, "Код подтверждения Vorna Zever",
                "Здравствуйте!\n\nВаш код подтверждения: " + code +
                    "\n\nКод действует 10 минут. Если вы не регистрировались в Vorna Zever, "
                    "просто удалите это письмо.\n\nVorna Zever\n"};
}

}  // namespace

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

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Rfc3339(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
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
  if (e.size() > 254) return std::nullopt;
  for (char& c : e) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"')
      return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t at = e.find('@');
  if (at == 0 || at == std::string::npos || e.find('@', at + 1) != std::string::npos)
    return std::nullopt;
  std::string domain = e.substr(at + 1);
  size_t dot = domain.find('.');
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
      logins_(FailLimit, FailWindowSec),
      codes_(FailLimit, FailWindowSec),
      letters_(LetterLimit, FailWindowSec) {
  AppLoginOptions al = opts_.BrowserLogin;
  al.Now = [this] { return now(); };
  appLogin_ = std::make_unique<AppLogin>(
      std::move(al), store_, log_,
      [this](const User& u, const Request& r, int64_t t) { return startSession(u, r, t); });
}

int64_t Service::now() const { return opts_.Now ? opts_.Now() : UnixNow(); }

void Service::Register(Router& r) {
  auto bind = [this](Response (Service::*m)(const Request&)) {
    return [this, m](const Request& q) { return (this->*m)(q); };
  };
  r.Handle("POST", "/api/auth/register", bind(&Service::registerUser));
  r.Handle("POST", "/api/auth/verify", bind(&Service::verify));
  r.Handle("POST", "/api/auth/login", bind(&Service::login));
  r.Handle("POST", "/api/auth/resend", bind(&Service::resend));
  r.Handle("POST", "/api/auth/forgot", bind(&Service::forgot));
  r.Handle("POST", "/api/auth/reset", bind(&Service::reset));
  r.Handle("POST", "/api/auth/logout", bind(&Service::logout));
  appLogin_->Register(r);
  r.Handle("GET", "/api/account/devices", bind(&Service::devices));
  r.Handle("POST", "/api/account/logout-others", bind(&Service::logoutOthers));
  r.Handle("POST", "/api/account/password", bind(&Service::password));
  r.Handle("POST", "/api/account/email", bind(&Service::email));
  r.Handle("POST", "/api/account/email/confirm", bind(&Service::emailConfirm));
  r.Handle("POST", "/api/ticket", bind(&Service::ticket));
  r.Handle("GET", "/api/me", bind(&Service::me));
  r.Handle("GET", "/api/routes", bind(&Service::routes));
  r.Handle("POST", "/api/activity", bind(&Service::activity));
  r.Handle("GET", "/api/update", [](const Request&) {
    return Response::Json(200, json{{"latest", nullptr}, {"required", false}});
  });
}

Response Service::tooMany(int64_t wait) const {
  int64_t minutes = std::max<int64_t>(1, (wait + 59) / 60);
  return Response::Error(
      429, "too_many_attempts",
      fmt::format("Слишком много попыток. Попробуйте снова через {} мин.", minutes));
}

Response Service::internal(const core::Error& e) const {
  log_.Error("запрос не выполнен", {{"err", e}});
  return Response::Error(500, "internal", "Внутренняя ошибка сервера. Попробуйте позже.");
}

std::optional<Response> Service::authenticate(const Request& r, Caller& out) {
  std::string token = bearer(r);
  if (token.empty()) return unauthorized();
  auto s = store_.SessionByTokenHash(Sha256Hex(token));
  if (!s) return internal(s.error());
  if (!*s) return unauthorized();
  if ((*s)->RevokedAt != 0) {
    if ((*s)->RevokedCode.empty()) return unauthorized();
    return Response::Error(401, (*s)->RevokedCode, (*s)->RevokedMessage);
  }
  auto u = store_.UserByID((*s)->UserID);
  if (!u) return internal(u.error());
  if (!*u) return unauthorized();
  if ((*u)->Disabled)
    return Response::Error(401, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  int64_t t = now();
  if (t - (*s)->LastSeen >= TouchEverySec || (*s)->IP != r.ClientIP) {
    if (core::Error e = store_.TouchSession((*s)->ID, t, r.ClientIP)) return internal(e);
    (*s)->LastSeen = t;
    (*s)->IP = r.ClientIP;
  }
  out.U = std::move(**u);
  out.S = std::move(**s);
  return std::nullopt;
}

Response Service::startSession(const User& u, const Request& r, int64_t t) {
  std::string token = NewToken();
  Session s;
  s.UserID = u.ID;
  s.TokenHash = Sha256Hex(token);
  s.Computer = r.Header("x-vorna-device").substr(0, MaxTextBytes);
  s.Agent = r.Header("user-agent").substr(0, MaxTextBytes);
  s.App = isApp(r);
  s.IP = r.ClientIP;
  s.CreatedAt = t;
  s.LastSeen = t;
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (core::Error ce = tx.CreateSession(s)) return ce;
    if (!s.App || opts_.Devices <= 0) return {};
    // Device policy: the newest sign-in wins. Program sessions on other computers beyond the
    // limit are revoked, oldest computer first, and told who took their place.
    auto active = tx.ActiveSessions(u.ID);
    if (!active) return active.error();
    // Other computers with program sessions, by their newest session (ids grow with time).
    std::map<std::string, int64_t> lastByComputer;
    for (auto& a : *active)
      if (a.App && a.ID != s.ID && a.Computer != s.Computer)
        lastByComputer[a.Computer] = std::max(lastByComputer[a.Computer], a.ID);
    std::vector<std::pair<int64_t, std::string>> order;  // newest first
    for (auto& [c, id] : lastByComputer) order.push_back({id, c});
    std::sort(order.rbegin(), order.rend());
    size_t keep = static_cast<size_t>(opts_.Devices - 1);
    Revocation why{t, "other_device", otherDeviceMessage(s.Computer)};
    for (size_t i = keep; i < order.size(); ++i)
      for (auto& a : *active)
        if (a.App && a.Computer == order[i].second)
          if (core::Error re = tx.RevokeSession(a.ID, why)) return re;
    return {};
  });
  if (e) return internal(e);
  log_.Info("вход в аккаунт", {{"user", u.ID}, {"app", s.App}});
  return Response::Json(200, json{{"status", "ok"},
                                  {"email", u.Email},
                                  {"token", token},
                                  {"user", json{{"email", u.Email}}}});
}

std::optional<Response> Service::sendCode(const User& u, const std::string& purpose,
                                          const std::string& to, const std::string& newEmail,
                                          int64_t t) {
  if (auto wait = letters_.Blocked(to, t)) return tooMany(*wait);
  std::string code = NewCode();
  if (core::Error e =
          store_.PutCode(Code{u.ID, purpose, CodeHash(u.ID, code), newEmail, t + CodeTTLSec, 0}))
    return internal(e);
  letters_.Fail(to, t);
  if (core::Error e = mail_.Send(codeLetter(purpose, to, code))) {
    log_.Error("письмо не отправлено", {{"err", e}});
    return Response::Error(503, "mail_failed", "Не удалось отправить письмо. Попробуйте позже.");
  }
  return std::nullopt;
}

std::optional<Response> Service::checkCode(const User& u, const std::string& purpose,
                                           const std::string& code, int64_t t, Code* out) {
  if (auto wait = codes_.Blocked(u.Email, t)) return tooMany(*wait);
  auto c = store_.GetCode(u.ID, purpose);
  if (!c) return internal(c.error());
  if (!*c) {
    codes_.Fail(u.Email, t);
    return invalidCode();
  }
  if ((*c)->Expires <= t)
    return Response::Error(400, "code_expired", "Срок действия кода истёк. Запросите новый код.");
  if ((*c)->Tries >= MaxCodeTries)
    return Response::Error(400, "code_attempts",
                           "Слишком много неверных попыток. Запросите новый код.");
  if (!SameText((*c)->Hash, CodeHash(u.ID, code))) {
    codes_.Fail(u.Email, t);
    if (core::Error e = store_.AddCodeTry(u.ID, purpose)) return internal(e);
    return invalidCode();
  }
  if (core::Error e = store_.DeleteCode(u.ID, purpose)) return internal(e);
  if (out) *out = **c;
  return std::nullopt;
}

Response Service::registerUser(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto pass = text(*body, "password");
  if (!rawEmail || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  if (auto bad = checkPassword(*pass)) return *bad;
  int64_t t = now();
  auto hash = HashPassword(*pass, opts_.Cost);
  if (!hash) return internal(hash.error());
  auto existing = store_.UserByEmail(*email);
  if (!existing) return internal(existing.error());
  User u;
  if (*existing) {
    if ((*existing)->Verified)
      return Response::Error(409, "email_taken",
                             "Этот адрес уже зарегистрирован. Войдите или восстановите пароль.");
    // An unconfirmed registration may be started again (a mistyped password, a lost letter);
    // the address still has to be confirmed by its owner.
    u = **existing;
    if (core::Error e = store_.SetPassword(u.ID, *hash)) return internal(e);
  } else {
    auto created = store_.CreateUser(*email, *hash, t);
    if (!created) {
      if (created.error().is(ErrEmailTaken))
        return Response::Error(409, "email_taken",
                               "Этот адрес уже зарегистрирован. Войдите или восстановите пароль.");
      return internal(created.error());
    }
    u = *created;
    log_.Info("новый пользователь", {{"user", u.ID}});
  }
  if (auto fail = sendCode(u, "verify", u.Email, "", t)) return *fail;
  return Response::Json(200, json{{"status", "verify"}, {"email", u.Email}});
}

Response Service::verify(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto code = text(*body, "code");
  if (!rawEmail || !code) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  if (!*u) {
    if (auto wait = codes_.Blocked(*email, t)) return tooMany(*wait);
    codes_.Fail(*email, t);
    return invalidCode();
  }
  if ((*u)->Disabled)
    return Response::Error(403, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  if (auto fail = checkCode(**u, "verify", *code, t, nullptr)) return *fail;
  if (core::Error e = store_.SetVerified((*u)->ID)) return internal(e);
  (*u)->Verified = true;
  return startSession(**u, r, t);
}

Response Service::login(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto pass = text(*body, "password");
  if (!rawEmail || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  if (auto wait = logins_.Blocked(*email, t)) return tooMany(*wait);
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  if (!*u || pass->size() > MaxPasswordBytes || !VerifyPassword((*u)->PasswordHash, *pass)) {
    logins_.Fail(*email, t);
    return Response::Error(401, "invalid_credentials", "Неверная почта или пароль.");
  }
  if ((*u)->Disabled)
    return Response::Error(403, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  if (!(*u)->Verified) {
    // The right password of an unconfirmed address: a fresh code, unless a valid one is out.
    auto c = store_.GetCode((*u)->ID, "verify");
    if (!c) return internal(c.error());
    if (!*c || (*c)->Expires <= t || (*c)->Tries >= MaxCodeTries)
      if (auto fail = sendCode(**u, "verify", (*u)->Email, "", t)) return *fail;
    return Response::Json(200, json{{"status", "verify"}, {"email", (*u)->Email}});
  }
  return startSession(**u, r, t);
}

Response Service::resend(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto purpose = text(*body, "purpose");
  if (!rawEmail || !purpose || (*purpose != "verify" && *purpose != "reset")) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  // Unknown and already confirmed addresses get the same quiet answer, so the call does not
  // tell strangers which addresses have accounts.
  bool send = *u && !(*u)->Disabled && (*purpose == "reset" || !(*u)->Verified);
  if (send)
    if (auto fail = sendCode(**u, *purpose, (*u)->Email, "", t)) return *fail;
  return Response::Json(200, json::object());
}

Response Service::forgot(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  if (!rawEmail) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  if (*u && !(*u)->Disabled)
    if (auto fail = sendCode(**u, "reset", (*u)->Email, "", t)) return *fail;
  return Response::Json(200, json::object());
}

Response Service::reset(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto code = text(*body, "code");
  auto pass = text(*body, "password");
  if (!rawEmail || !code || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  if (auto bad = checkPassword(*pass)) return *bad;
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  if (!*u || (*u)->Disabled) {
    if (auto wait = codes_.Blocked(*email, t)) return tooMany(*wait);
    codes_.Fail(*email, t);
    return invalidCode();
  }
  if (auto fail = checkCode(**u, "reset", *code, t, nullptr)) return *fail;
  auto hash = HashPassword(*pass, opts_.Cost);
  if (!hash) return internal(hash.error());
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (core::Error se = tx.SetPassword((*u)->ID, *hash)) return se;
    // Whoever knew the old password is out; the code proved the mailbox, so it is confirmed.
    if (core::Error se = tx.SetVerified((*u)->ID)) return se;
    return tx.RevokeUserSessions(
        (*u)->ID, 0,
        Revocation{t, "password_reset", "Пароль аккаунта сброшен. Войдите с новым паролем."});
  });
  if (e) return internal(e);
  log_.Info("пароль сброшен", {{"user", (*u)->ID}});
  return startSession(**u, r, t);
}

Response Service::logout(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  if (core::Error e = store_.RevokeSession(c.S.ID, Revocation{now(), "", ""})) return internal(e);
  return Response::Json(200, json::object());
}

Response Service::devices(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  auto list = store_.ActiveSessions(c.U.ID);
  if (!list) return internal(list.error());
  int64_t t = now();
  json out = json::array();
  int slot = 0;
  for (auto& s : *list) {
    auto act = store_.GetActivity(s.ID);
    if (!act) return internal(act.error());
    bool fresh = *act && t - (*act)->At <= ActivityFreshSec;
    std::string state = "online", game;
    if (fresh && !(*act)->Game.empty()) {
      state = (*act)->Running ? "playing" : "boosting";
      game = (*act)->GameName.empty() ? (*act)->Game : (*act)->GameName;
    } else if (t - s.LastSeen > 10 * 60) {
      state = "offline";
    }
    std::string name = "Браузер";
    if (s.App) name = "Vorna Zever " + s.Agent.substr(std::string_view(AppAgentPrefix).size());
    json d;
    d["id"] = std::to_string(s.ID);
    d["name"] = name;
    d["computer"] = s.Computer;
    d["ip"] = s.IP;
    d["since"] = Rfc3339(s.CreatedAt);
    d["lastSeen"] = Rfc3339(s.LastSeen);
    d["current"] = s.ID == c.S.ID;
    d["app"] = s.App;
    d["state"] = state;
    d["game"] = game;
    d["slot"] = s.App ? ++slot : 0;
    out.push_back(std::move(d));
  }
  return Response::Json(200, json{{"devices", out}});
}

std::optional<Response> Service::checkOwnPassword(const User& u, const std::string& password,
                                                  int64_t t, const char* wrongText) {
  if (auto wait = logins_.Blocked(u.Email, t)) return tooMany(*wait);
  if (password.size() > MaxPasswordBytes || !VerifyPassword(u.PasswordHash, password)) {
    logins_.Fail(u.Email, t);
    return Response::Error(403, "wrong_password", wrongText);
  }
  return std::nullopt;
}

Response Service::logoutOthers(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  if (core::Error e = store_.RevokeUserSessions(
          c.U.ID, c.S.ID,
          Revocation{now(), "logged_out", "Этот вход завершён с другого устройства."}))
    return internal(e);
  return Response::Json(200, json::object());
}

Response Service::password(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto cur = text(*body, "current");
  auto next = text(*body, "new");
  if (!cur || !next) return badRequest();
  if (auto bad = checkPassword(*next)) return *bad;
  int64_t t = now();
  if (auto bad = checkOwnPassword(c.U, *cur, t, "Текущий пароль указан неверно.")) return *bad;
  auto hash = HashPassword(*next, opts_.Cost);
  if (!hash) return internal(hash.error());
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (core::Error se = tx.SetPassword(c.U.ID, *hash)) return se;
    return tx.RevokeUserSessions(
        c.U.ID, c.S.ID,
        Revocation{t, "password_changed", "Пароль аккаунта изменён. Войдите с новым паролем."});
  });
  if (e) return internal(e);
  log_.Info("пароль изменён", {{"user", c.U.ID}});
  return Response::Json(200, json::object());
}

Response Service::email(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto pass = text(*body, "password");
  if (!rawEmail || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  if (auto bad = checkOwnPassword(c.U, *pass, t, "Пароль указан неверно.")) return *bad;
  if (*email == c.U.Email)
    return Response::Error(400, "same_email", "Это и есть текущий адрес аккаунта.");
  auto taken = store_.UserByEmail(*email);
  if (!taken) return internal(taken.error());
  if (*taken) return Response::Error(409, "email_taken", "Этот адрес уже занят другим аккаунтом.");
  if (auto fail = sendCode(c.U, "email", *email, *email, t)) return *fail;
  return Response::Json(200, json::object());
}

Response Service::emailConfirm(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto code = text(*body, "code");
  if (!code) return badRequest();
  int64_t t = now();
  Code used;
  if (auto fail = checkCode(c.U, "email", *code, t, &used)) return *fail;
  if (core::Error e = store_.SetEmail(c.U.ID, used.NewEmail)) {
    if (e.is(ErrEmailTaken))
      return Response::Error(409, "email_taken", "Этот адрес уже занят другим аккаунтом.");
    return internal(e);
  }
  log_.Info("почта изменена", {{"user", c.U.ID}});
  return Response::Json(200, json{{"user", json{{"email", used.NewEmail}}}});
}

Response Service::ticket(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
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

Response Service::me(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  return Response::Json(
      200, json{{"user", json{{"email", c.U.Email}, {"createdAt", Rfc3339(c.U.CreatedAt)}}}});
}

Response Service::routes(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  return Response::Json(200, routes_.Reply(now()));
}

Response Service::activity(const Request& r) {
  Caller c;
  if (auto fail = authenticate(r, c)) return *fail;
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto game = text(*body, "game");
  auto gameName = text(*body, "gameName");
  if (!game || !gameName || game->size() > MaxTextBytes || gameName->size() > MaxTextBytes)
    return badRequest();
  Activity a;
  a.SessionID = c.S.ID;
  a.Game = *game;
  a.GameName = *gameName;
  if (auto it = body->find("running"); it != body->end()) {
    if (!it->is_boolean()) return badRequest();
    a.Running = it->get<bool>();
  }
  if (auto it = body->find("apps"); it != body->end() && !it->is_null()) {
    if (!it->is_array() || it->size() > MaxApps) return badRequest();
    for (auto& x : *it) {
      if (!x.is_string() || x.get_ref<const std::string&>().size() > MaxTextBytes)
        return badRequest();
      a.Apps.push_back(x.get<std::string>());
    }
  }
  a.At = now();
  if (core::Error e = store_.PutActivity(a)) return internal(e);
  return Response::Json(200, json::object());
}

}  // namespace vb::backend
