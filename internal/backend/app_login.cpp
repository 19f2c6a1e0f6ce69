#include "internal/backend/app_login.h"

#include "internal/backend/secrets.h"
#include "internal/backend/service.h"
#include "internal/core/base64.h"
#include "internal/core/pkce.h"
#include "internal/core/query.h"
#include "internal/core/rand.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>

namespace vb::backend {

using json = nlohmann::ordered_json;

namespace {

// A user may take a while on the provider's page (a password, a second factor).
constexpr int64_t FlowTTLSec = 10 * 60;
// The browser reaches the program's loopback server within a second; a minute covers a slow
// machine, and a code that leaked from the address bar is worthless soon after.
constexpr int64_t HandoffTTLSec = 60;
// SECURITY: /app-login answers anyone, so the remembered flows are bounded; past the bound the
// flow closest to its end makes room. Hand-off codes come only after a provider's sign-in.
constexpr size_t MaxFlows = 4096;
constexpr size_t MaxHandoffs = 4096;
// The program's state is 32 characters; anything much longer is not the program.
constexpr size_t MaxProgramStateBytes = 256;
// Token and user-info answers are a few hundred bytes.
constexpr size_t MaxProviderReplyBytes = 64 * 1024;

const char* const CookieName = "vb_app_login";

constexpr const char* PageTemplate = R"(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vorna Zever — вход не выполнен</title>
<style>
  html, body {{ height: 100%; margin: 0; }}
  body {{ display: flex; align-items: center; justify-content: center; background: #0e1116;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: #e8ebf0; }}
  .card {{ background: #181c24; border-radius: 16px; padding: 40px 48px; text-align: center;
          box-shadow: 0 12px 40px rgba(0, 0, 0, .45); max-width: 440px; }}
  .mark {{ width: 64px; height: 64px; margin: 0 auto 20px; border-radius: 50%;
           background: #d9534f; color: #fff; font-size: 38px; line-height: 64px; }}
  h1 {{ margin: 0 0 12px; font-size: 24px; }}
  p {{ margin: 0; line-height: 1.5; color: #aab2c0; }}
</style>
</head>
<body>
<div class="card">
  <div class="mark">!</div>
  <h1>Не получилось войти</h1>
  <p>{}</p>
</div>
</body>
</html>
)";

// Every sentence shown here is ours (no request text reaches a page), so nothing needs escaping.
Response failPage(int status, const std::string& sentence) {
  return Response::Html(status, fmt::format(PageTemplate, sentence));
}

Response badLink() {
  return failPage(400, "Неверная ссылка входа. Начните вход из программы Vorna Zever ещё раз.");
}

Response staleLink() {
  return failPage(400,
                  "Ссылка входа устарела или уже использована. Начните вход из программы Vorna "
                  "Zever ещё раз.");
}

Response invalidHandoff() {
  return Response::Error(400, "invalid_handoff",
                         "Вход через браузер не завершён: ссылка устарела или уже использована. "
                         "Попробуйте ещё раз.");
}

// A PKCE S256 challenge: 43 characters of the URL-safe base64 alphabet.
bool isChallenge(const std::string& s) {
  if (s.size() != 43) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// "1".."65535" in plain decimal digits; nothing else (no sign, no spaces, no leading zeros).
std::optional<uint16_t> parsePort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// SECURITY: the Host header becomes part of the redirect URI we send to the provider; only a
// plain host[:port] is taken (the provider still compares it with the registered URI).
bool plainHost(const std::string& h) {
  if (h.empty() || h.size() > 255) return false;
  for (unsigned char c : h)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

std::string cookieValue(const std::string& header, const std::string& name) {
  std::string_view rest(header);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name)
      return std::string(part.substr(eq + 1));
  }
  return {};
}

struct httpReply {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  // SECURITY: a provider's answer is read up to a cap; a larger one fails the transfer.
  if (out->size() + len > MaxProviderReplyBytes) return 0;
  out->append(data, len);
  return len;
}

// One request to the provider. `form` non-null makes it a POST of that form body. The error text
// names the URL and libcurl's reason only: never a secret, code or token.
core::Result<httpReply> providerRequest(const std::string& url, const std::string* form,
                                        const std::vector<std::string>& headers,
                                        core::Duration timeout) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady) return core::Fail(core::Error::New("libcurl не запустился"));
  CURL* c = curl_easy_init();
  if (!c) return core::Fail(core::Error::New("libcurl не запустился"));
  curl_slist* hs = nullptr;
  for (auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  httpReply out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  if (form) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK)
    return core::Fail(core::Errorf("{}: {}", core::quote(url), curl_easy_strerror(rc)));
  return out;
}

// What the provider says about the signed-in user.
struct providerUser {
  std::string email;
  bool verified = false;
};

core::Result<providerUser> fetchUser(const OAuthProvider& p, const std::string& code,
                                     const std::string& verifier, const std::string& redirectURI,
                                     core::Duration timeout) {
  std::string form = "grant_type=authorization_code&code=" + core::QueryEscape(code) +
                     "&redirect_uri=" + core::QueryEscape(redirectURI) +
                     "&client_id=" + core::QueryEscape(p.ClientID) +
                     "&client_secret=" + core::QueryEscape(p.ClientSecret) +
                     "&code_verifier=" + core::QueryEscape(verifier);
  auto tok = providerRequest(
      p.TokenURL, &form,
      {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"}, timeout);
  if (!tok) return core::Fail(core::Errorf("обмен кода: {}", tok.error()));
  if (tok->status != 200)
    return core::Fail(core::Errorf("обмен кода: ответ {}", static_cast<int>(tok->status)));
  json tj = json::parse(tok->body, nullptr, false);
  if (!tj.is_object() || !tj.contains("access_token") || !tj["access_token"].is_string() ||
      tj["access_token"].get_ref<const std::string&>().empty())
    return core::Fail(core::Error::New("обмен кода: в ответе нет access_token"));
  const std::string& access = tj["access_token"].get_ref<const std::string&>();

  auto info = providerRequest(
      p.UserInfoURL, nullptr,
      {"Accept: application/json", "Authorization: Bearer " + access, "Client-Id: " + p.ClientID},
      timeout);
  if (!info) return core::Fail(core::Errorf("данные пользователя: {}", info.error()));
  if (info->status != 200)
    return core::Fail(
        core::Errorf("данные пользователя: ответ {}", static_cast<int>(info->status)));
  json uj = json::parse(info->body, nullptr, false);
  if (!uj.is_object()) return core::Fail(core::Error::New("данные пользователя: не JSON-объект"));
  providerUser u;
  if (auto it = uj.find("email"); it != uj.end() && it->is_string())
    u.email = it->get<std::string>();
  // OpenID Connect says boolean; some providers send the text "true".
  if (auto it = uj.find("email_verified"); it != uj.end())
    u.verified = (it->is_boolean() && it->get<bool>()) || (it->is_string() && *it == "true");
  return u;
}

// Drops expired entries; when still full, the entry closest to its end makes room.
template <typename Map>
void makeRoom(Map& m, size_t cap, int64_t t) {
  std::erase_if(m, [t](const auto& kv) { return kv.second.expires <= t; });
  if (m.size() < cap) return;
  auto oldest = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (it->second.expires < oldest->second.expires) oldest = it;
  m.erase(oldest);
}

}  // namespace

OAuthProvider TwitchProvider(std::string clientID, std::string clientSecret) {
  OAuthProvider p;
  p.Name = "twitch";
  p.Title = "Twitch";
  p.ClientID = std::move(clientID);
  p.ClientSecret = std::move(clientSecret);
  p.AuthorizeURL = "https://id.twitch.tv/oauth2/authorize";
  p.TokenURL = "https://id.twitch.tv/oauth2/token";
  p.UserInfoURL = "https://id.twitch.tv/oauth2/userinfo";
  p.Scope = "openid user:read:email";
  return p;
}

AppLogin::AppLogin(AppLoginOptions opts, Store& store, core::Logger log, SessionStarter start)
    : opts_(std::move(opts)), store_(store), log_(std::move(log)), start_(std::move(start)) {}

int64_t AppLogin::now() const { return opts_.Now ? opts_.Now() : UnixNow(); }

void AppLogin::Register(Router& r) {
  auto bind = [this](Response (AppLogin::*m)(const Request&)) {
    return [this, m](const Request& q) { return (this->*m)(q); };
  };
  r.Handle("GET", "/api/auth/providers", bind(&AppLogin::providers));
  r.Handle("GET", "/app-login", bind(&AppLogin::start));
  r.Handle("GET", "/app-login/callback", bind(&AppLogin::callback));
  r.Handle("POST", "/api/auth/app-handoff/redeem", bind(&AppLogin::redeem));
}

Response AppLogin::providers(const Request&) {
  // The program reads `twitch`; it is always there, false when not offered.
  json j{{"twitch", false}};
  for (auto& p : opts_.Providers) j[p.Name] = true;
  return Response::Json(200, j);
}

Response AppLogin::start(const Request& r) {
  auto port = parsePort(r.QueryValue("port"));
  std::string programState = r.QueryValue("state");
  if (!port || programState.empty() || programState.size() > MaxProgramStateBytes) return badLink();
  std::string programChallenge = r.QueryValue("challenge");
  if (!programChallenge.empty() && !isChallenge(programChallenge)) return badLink();
  std::string via = r.QueryValue("via");
  size_t idx = 0;
  while (idx < opts_.Providers.size() && opts_.Providers[idx].Name != via) ++idx;
  if (idx == opts_.Providers.size())
    return failPage(404,
                    "Этот способ входа на сервере Vorna не настроен. Войдите по почте и "
                    "паролю.");
  const OAuthProvider& p = opts_.Providers[idx];

  std::string base = opts_.PublicURL;
  if (base.empty()) {
    std::string host = r.Header("host");
    if (!plainHost(host)) return badLink();
    base = opts_.Scheme + "://" + host;
  }
  flow f;
  f.provider = idx;
  f.port = *port;
  f.programState = std::move(programState);
  f.programChallenge = std::move(programChallenge);
  f.verifier = core::RandBase64URL(32);
  f.redirectURI = base + "/app-login/callback";
  f.secureCookie = f.redirectURI.rfind("https://", 0) == 0;
  int64_t t = now();
  f.expires = t + FlowTTLSec;
  std::string state = core::RandBase64URL(24);
  std::string url =
      p.AuthorizeURL + (p.AuthorizeURL.find('?') == std::string::npos ? "?" : "&") +
      "response_type=code&client_id=" + core::QueryEscape(p.ClientID) +
      "&redirect_uri=" + core::QueryEscape(f.redirectURI) + "&scope=" + core::QueryEscape(p.Scope) +
      "&state=" + state + "&code_challenge=" + core::S256Challenge(f.verifier) +
      "&code_challenge_method=S256" +
      "&claims=" + core::QueryEscape(R"({"userinfo":{"email":null,"email_verified":null}})");
  std::string cookie = std::string(CookieName) + "=" + state +
                       "; Path=/app-login; Max-Age=" + std::to_string(FlowTTLSec) +
                       "; HttpOnly; SameSite=Lax" + (f.secureCookie ? "; Secure" : "");
  {
    std::lock_guard lk(mu_);
    makeRoom(flows_, MaxFlows, t);
    flows_[state] = std::move(f);
  }
  Response resp = Response::Redirect(url);
  resp.Headers.push_back({"Set-Cookie", cookie});
  return resp;
}

Response AppLogin::callback(const Request& r) {
  std::string state = r.QueryValue("state");
  int64_t t = now();
  flow f;
  {
    std::lock_guard lk(mu_);
    auto it = flows_.find(state);
    if (state.empty() || it == flows_.end()) return staleLink();
    // Single use whatever follows: a provider code is worth one try.
    f = std::move(it->second);
    flows_.erase(it);
  }
  if (f.expires <= t) return staleLink();
  // SECURITY: the flow must come back in the browser that started it (the cookie set by
  // /app-login), so a provider answer planted in someone else's browser signs nobody in there.
  if (!SameText(cookieValue(r.Header("cookie"), CookieName), state)) return staleLink();
  const OAuthProvider& p = opts_.Providers[f.provider];

  Response done = [&]() -> Response {
    if (!r.QueryValue("error").empty()) {
      log_.Info("вход через браузер отменён у провайдера",
                {{"via", p.Name}, {"error", r.QueryValue("error").substr(0, 64)}});
      return failPage(403, fmt::format("Вход через {} отменён. Вернитесь в программу и "
                                       "попробуйте ещё раз.",
                                       p.Title));
    }
    std::string code = r.QueryValue("code");
    if (code.empty()) return badLink();
    auto who = fetchUser(p, code, f.verifier, f.redirectURI, opts_.ProviderTimeout);
    if (!who) {
      log_.Warn("провайдер входа не подтвердил вход", {{"via", p.Name}, {"err", who.error()}});
      return failPage(
          502, fmt::format("{} не подтвердил вход. Попробуйте ещё раз чуть позже.", p.Title));
    }
    auto email = Service::CanonicalEmail(who->email);
    if (!who->verified || !email)
      return failPage(403, fmt::format("Почта в аккаунте {} не подтверждена. Подтвердите её в {} "
                                       "или войдите по почте и паролю.",
                                       p.Title, p.Title));
    auto u = accountFor(*email, t);
    if (!u) {
      log_.Error("вход через браузер не выполнен", {{"err", u.error()}});
      return failPage(500, "Внутренняя ошибка сервера. Попробуйте позже.");
    }
    if (u->Disabled)
      return failPage(403, "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
    std::string handoffCode = mintHandoff(u->ID, t, f.programChallenge);
    log_.Info("вход через браузер", {{"user", u->ID}, {"via", p.Name}});
    // SECURITY: the only place the browser is sent after a sign-in: this computer's loopback
    // address at the checked port, with the program's state as it came.
    return Response::Redirect("http://127.0.0.1:" + std::to_string(f.port) + "/callback?state=" +
                              core::QueryEscape(f.programState) + "&code=" + handoffCode);
  }();
  done.Headers.push_back({"Set-Cookie", std::string(CookieName) +
                                            "=; Path=/app-login; Max-Age=0; HttpOnly; "
                                            "SameSite=Lax" +
                                            (f.secureCookie ? "; Secure" : "")});
  return done;
}

core::Result<User> AppLogin::accountFor(const std::string& email, int64_t t) {
  // Two sign-ins of a new address may race; the loser finds the winner's account.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = store_.UserByEmail(email);
    if (!found) return core::Fail(found.error());
    if (*found) {
      User u = **found;
      if (u.Verified) return u;
      // An unconfirmed registration of this address: the provider has just proved the mailbox,
      // and whoever chose that password has not, so the password goes.
      core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
        if (core::Error se = tx.SetVerified(u.ID)) return se;
        if (core::Error se = tx.SetPassword(u.ID, "")) return se;
        return tx.DeleteCode(u.ID, "verify");
      });
      if (e) return core::Fail(e);
      u.Verified = true;
      u.PasswordHash.clear();
      return u;
    }
    // A new account has no password (an empty hash matches none); "forgot password" sets one.
    auto created = store_.CreateUser(email, "", t);
    if (!created) {
      if (created.error().is(ErrEmailTaken)) continue;
      return core::Fail(created.error());
    }
    if (core::Error e = store_.SetVerified(created->ID)) return core::Fail(e);
    created->Verified = true;
    log_.Info("новый пользователь", {{"user", created->ID}});
    return *created;
  }
  return core::Fail(core::Error::New("аккаунт не найден и не создан"));
}

std::string AppLogin::mintHandoff(int64_t userID, int64_t t, std::string programChallenge) {
  std::string code = core::RandBase64URL(32);
  std::lock_guard lk(mu_);
  makeRoom(handoffs_, MaxHandoffs, t);
  handoffs_[Sha256Hex(code)] = handoff{userID, t + HandoffTTLSec, std::move(programChallenge)};
  return code;
}

Response AppLogin::redeem(const Request& r) {
  json body = json::parse(r.Body, nullptr, false);
  if (!body.is_object()) return Response::Error(400, "bad_request", "Неверный запрос.");
  auto it = body.find("code");
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return invalidHandoff();
  std::string verifier;
  if (auto v = body.find("verifier"); v != body.end()) {
    if (!v->is_string()) return invalidHandoff();
    verifier = v->get<std::string>();
  }
  int64_t t = now();
  handoff h;
  {
    std::lock_guard lk(mu_);
    auto found = handoffs_.find(Sha256Hex(it->get<std::string>()));
    if (found == handoffs_.end()) return invalidHandoff();
    h = found->second;
    handoffs_.erase(found);
  }
  if (h.expires <= t) return invalidHandoff();
  // SECURITY: a program that bound its sign-in redeems only that sign-in's code; the code is
  // spent either way, so a wrong guess leaves nothing to try again.
  if (h.programChallenge.empty() != verifier.empty() ||
      (!verifier.empty() && !SameText(core::S256Challenge(verifier), h.programChallenge))) {
    log_.Warn("код входа через браузер не от этого входа программы");
    return invalidHandoff();
  }
  auto u = store_.UserByID(h.userID);
  if (!u) {
    log_.Error("запрос не выполнен", {{"err", u.error()}});
    return Response::Error(500, "internal", "Внутренняя ошибка сервера. Попробуйте позже.");
  }
  if (!*u) return invalidHandoff();
  if ((*u)->Disabled)
    return Response::Error(403, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  return start_(**u, r, t);
}

}  // namespace vb::backend
