// The browser sign-in against a stand-in provider on loopback: the backend and the provider are
// real HTTP servers, and a libcurl handle with a cookie jar plays the browser.
#include "internal/api/client.h"
#include "internal/backend/app_login.h"
#include "internal/backend/service.h"
#include "internal/browserlogin/browserlogin.h"
#include "internal/core/base64.h"
#include "internal/core/pkce.h"
#include "internal/core/query.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace vb::backend {
namespace {

using json = nlohmann::ordered_json;

const char* const ClientID = "stand-in-client";
const char* const ClientSecret = "stand-in-secret";

// An OAuth2 + OpenID Connect provider that signs in whoever comes, as a provider does for a
// user already signed in there. It checks what a real one checks: the client, the redirect URI,
// the single use of its codes and the PKCE verifier against the challenge.
class StandInProvider {
 public:
  StandInProvider() {
    Router r;
    r.Handle("GET", "/authorize", [this](const Request& q) { return authorize(q); });
    r.Handle("POST", "/token", [this](const Request& q) { return token(q); });
    r.Handle("GET", "/userinfo", [this](const Request& q) { return userinfo(q); });
    auto s = Server::Start(ServerOptions{}, std::move(r), core::Logger());
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    base = "http://" + srv_->Addr();
  }
  ~StandInProvider() { srv_->Shutdown(std::chrono::seconds(1)); }

  OAuthProvider Config() const {
    auto p = TwitchProvider(ClientID, ClientSecret);
    p.AuthorizeURL = base + "/authorize";
    p.TokenURL = base + "/token";
    p.UserInfoURL = base + "/userinfo";
    return p;
  }

  std::string base;
  // What the next sign-in reports; guarded by mu.
  std::mutex mu;
  std::string email = "Streamer@Example.RU";
  bool verified = true;
  bool deny = false;      // the user presses "cancel"
  int tokenStatus = 200;  // anything else: the token endpoint fails
  std::string lastQuery;  // of the latest /authorize
  int badGrants = 0;      // token requests refused

 private:
  struct grant {
    std::string challenge, redirect;
  };

  Response authorize(const Request& q) {
    std::lock_guard lk(mu);
    lastQuery = q.Query;
    std::string redirect = q.QueryValue("redirect_uri");
    std::string tail = "&state=" + core::QueryEscape(q.QueryValue("state"));
    if (deny) return Response::Redirect(redirect + "?error=access_denied" + tail);
    std::string code = "pc-" + std::to_string(++next_);
    grants_[code] = grant{q.QueryValue("code_challenge"), redirect};
    return Response::Redirect(redirect + "?code=" + code + tail);
  }

  Response token(const Request& q) {
    auto form = [&](const char* k) { return core::QueryFirst(q.Body, k).value_or(""); };
    std::lock_guard lk(mu);
    if (tokenStatus != 200) return Response::Error(tokenStatus, "server_error", "down");
    auto it = grants_.find(form("code"));
    std::string verifier = form("code_verifier");
    bool ok = it != grants_.end() && form("client_id") == ClientID &&
              form("client_secret") == ClientSecret && form("grant_type") == "authorization_code" &&
              form("redirect_uri") == it->second.redirect &&
              core::S256Challenge(verifier) == it->second.challenge;
    if (it != grants_.end()) grants_.erase(it);
    if (!ok) {
      ++badGrants;
      return Response::Error(400, "invalid_grant", "invalid grant");
    }
    std::string access = "at-" + std::to_string(++next_);
    tokens_[access] = true;
    return Response::Json(200, {{"access_token", access}, {"token_type", "bearer"}});
  }

  Response userinfo(const Request& q) {
    std::lock_guard lk(mu);
    std::string auth = q.Header("authorization");
    if (auth.rfind("Bearer ", 0) != 0 || !tokens_.count(auth.substr(7)))
      return Response::Error(401, "invalid_token", "invalid token");
    return Response::Json(200, {{"sub", "42"}, {"email", email}, {"email_verified", verified}});
  }

  std::unique_ptr<Server> srv_;
  int next_ = 0;
  std::map<std::string, grant> grants_;
  std::map<std::string, bool> tokens_;
};

class NullMailer : public Mailer {
 public:
  core::Error Send(const Letter&) override { return {}; }
};

// The backend with Twitch pointed at the stand-in, on a real server and a clock the test moves.
class Backend {
 public:
  explicit Backend(const StandInProvider& provider, bool withProvider = true) : routes_(0) {
    store = std::move(*OpenSqliteStore(":memory:"));
    ServiceOptions o;
    o.Cost = HashCost::Min;
    o.Now = [this] { return now.load(); };
    if (withProvider) o.BrowserLogin.Providers.push_back(provider.Config());
    o.BrowserLogin.Scheme = "http";
    svc_ = std::make_unique<Service>(o, *store, mail_, routes_, nullptr, core::Logger());
    Router r;
    svc_->Register(r);
    auto s = Server::Start(ServerOptions{}, std::move(r), core::Logger());
    EXPECT_TRUE(s);
    srv_ = std::move(*s);
    base = "http://" + srv_->Addr();
  }
  ~Backend() { srv_->Shutdown(std::chrono::seconds(1)); }

  std::string base;
  std::atomic<int64_t> now{1'800'000'000};
  std::unique_ptr<Store> store;

 private:
  NullMailer mail_;
  RouteTable routes_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<Server> srv_;
};

struct Page {
  long status = 0;
  std::string location;
  std::string body;
};

size_t keep(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

// A browser: one cookie jar for all its requests, redirects followed only when asked.
class Browser {
 public:
  Browser() {
    c_ = curl_easy_init();
    curl_easy_setopt(c_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, keep);
  }
  ~Browser() { curl_easy_cleanup(c_); }

  Page Get(const std::string& url, bool follow = false) {
    Page p;
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c_, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &p.body);
    CURLcode rc = curl_easy_perform(c_);
    if (rc != CURLE_OK) p.body = curl_easy_strerror(rc);
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &p.status);
    char* loc = nullptr;
    curl_easy_getinfo(c_, CURLINFO_REDIRECT_URL, &loc);
    if (loc) p.location = loc;
    return p;
  }

  // From /app-login through the provider and back to the backend, stopping at the first answer
  // that is not a redirect to one of the two: a page, or the redirect to the program.
  Page SignIn(const std::string& base, const std::string& query) {
    Page p = Get(base + "/app-login?" + query);
    while (p.status == 302 && (p.location.find("/authorize?") != std::string::npos ||
                               p.location.find("/app-login/callback?") != std::string::npos))
      p = Get(p.location);
    return p;
  }

 private:
  CURL* c_;
};

std::string queryOf(const std::string& url) { return url.substr(url.find('?') + 1); }

// Redeems a hand-off code the way the program does (with the verifier of its sign-in, if any).
json Redeem(Backend& b, const std::string& code, const std::string& computer, int* status,
            const std::string& verifier = "") {
  auto client = api::Client::New(b.base, {.Version = "0.6.10", .Computer = computer});
  json body{{"code", code}}, out;
  if (!verifier.empty()) body["verifier"] = verifier;
  core::Error e = client->call(core::Context::Background(), "POST", "/api/auth/app-handoff/redeem",
                               "", &body, &out);
  *status = 200;
  if (e) {
    auto* ae = e.as<api::ApiError>();
    *status = ae ? ae->Status : -1;
    return json{{"code", ae ? ae->Code : ""}};
  }
  return out;
}

TEST(AppLogin, ProvidersSayWhetherTwitchIsOffered) {
  StandInProvider prov;
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    Backend b(prov, on);
    Browser br;
    Page p = br.Get(b.base + "/api/auth/providers");
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(json::parse(p.body), (json{{"twitch", on}}));
  }
}

TEST(AppLogin, SignsInANewAccountAndHandsTheCodeToTheProgramOnce) {
  StandInProvider prov;
  Backend b(prov);
  Browser br;
  // The program's state goes back as it came, whatever it holds.
  const std::string programState = "st a&te=/é+";
  Page p = br.SignIn(b.base, "port=51234&state=" + core::QueryEscape(programState) + "&via=twitch");
  ASSERT_EQ(p.status, 302) << p.body;
  ASSERT_EQ(p.location.rfind("http://127.0.0.1:51234/callback?", 0), 0u) << p.location;
  EXPECT_EQ(core::QueryFirst(queryOf(p.location), "state"), programState);
  std::string code = core::QueryFirst(queryOf(p.location), "code").value_or("");
  ASSERT_GE(code.size(), 32u);

  // Our own state and PKCE went to the provider, never the program's state.
  {
    std::lock_guard lk(prov.mu);
    EXPECT_EQ(core::QueryFirst(prov.lastQuery, "code_challenge_method"), "S256");
    EXPECT_EQ(core::QueryFirst(prov.lastQuery, "client_id"), ClientID);
    EXPECT_NE(core::QueryFirst(prov.lastQuery, "state"), programState);
    EXPECT_EQ(prov.badGrants, 0);
  }

  auto u = b.store->UserByEmail("streamer@example.ru");
  ASSERT_TRUE(u && *u);
  EXPECT_TRUE((*u)->Verified);

  int status = 0;
  json s = Redeem(b, code, "pc1", &status);
  ASSERT_EQ(status, 200) << s;
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["user"]["email"], "streamer@example.ru");
  EXPECT_FALSE(s["token"].get<std::string>().empty());

  // Single use.
  json again = Redeem(b, code, "pc1", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(again["code"], "invalid_handoff");

  // The device policy of a password sign-in: a browser sign-in on pc2 ends pc1's session.
  Browser br2;
  Page p2 = br2.SignIn(b.base, "port=40000&state=s2&via=twitch");
  ASSERT_EQ(p2.status, 302) << p2.body;
  json s2 = Redeem(b, core::QueryFirst(queryOf(p2.location), "code").value_or(""), "pc2", &status);
  ASSERT_EQ(status, 200) << s2;
  auto client = api::Client::New(b.base, {.Version = "0.6.10", .Computer = "pc1"});
  json me;
  core::Error e = client->call(core::Context::Background(), "GET", "/api/me",
                               s["token"].get<std::string>(), nullptr, &me);
  ASSERT_TRUE(e);
  ASSERT_NE(e.as<api::ApiError>(), nullptr);
  EXPECT_EQ(e.as<api::ApiError>()->Code, "other_device");
}

TEST(AppLogin, TheProviderProvesTheMailboxOfAnUnconfirmedRegistration) {
  StandInProvider prov;
  Backend b(prov);
  // Someone registered the address with a password of their choosing and never confirmed it.
  auto hash = HashPassword("squatter-pass", HashCost::Min);
  ASSERT_TRUE(hash);
  auto squat = b.store->CreateUser("streamer@example.ru", *hash, b.now);
  ASSERT_TRUE(squat);

  Browser br;
  Page p = br.SignIn(b.base, "port=1&state=s&via=twitch");
  ASSERT_EQ(p.status, 302) << p.body;
  auto u = b.store->UserByEmail("streamer@example.ru");
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->ID, squat->ID);
  EXPECT_TRUE((*u)->Verified);
  EXPECT_FALSE(VerifyPassword((*u)->PasswordHash, "squatter-pass"));
}

TEST(AppLogin, RefusesBadStartLinks) {
  StandInProvider prov;
  Backend b(prov);
  struct Case {
    const char* name;
    std::string query;
    long status;
  };
  const Case cases[] = {
      {"port 0", "port=0&state=s&via=twitch", 400},
      {"port 65536", "port=65536&state=s&via=twitch", 400},
      {"port letters", "port=abc&state=s&via=twitch", 400},
      {"port with sign", "port=%2B80&state=s&via=twitch", 400},
      {"no port", "state=s&via=twitch", 400},
      {"missing state", "port=80&via=twitch", 400},
      {"empty state", "port=80&state=&via=twitch", 400},
      {"state too long", "port=80&state=" + std::string(300, 'x') + "&via=twitch", 400},
      {"unknown provider", "port=80&state=s&via=vk", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser br;
    Page p = br.Get(b.base + "/app-login?" + c.query);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.location, "");
    EXPECT_NE(p.body.find("Не получилось войти"), std::string::npos);
  }
  std::lock_guard lk(prov.mu);
  EXPECT_EQ(prov.lastQuery, "");  // nobody was sent to the provider
}

TEST(AppLogin, RefusesBadProviderReturns) {
  struct Case {
    const char* name;
    std::function<void(StandInProvider&)> provider;  // before the sign-in
    // Between the provider's answer and the browser's return: may rewrite the return URL,
    // swap the browser or move the clock.
    std::function<void(std::string& url, Backend&, bool& otherBrowser)> meddle;
    long status;
    long genuineLater;  // the untouched return afterwards, in the first browser; 0: not tried
  };
  auto none = [](std::string&, Backend&, bool&) {};
  const Case cases[] = {
      {"provider error", [](StandInProvider& p) { p.deny = true; }, none, 403, 400},
      {"unverified e-mail", [](StandInProvider& p) { p.verified = false; }, none, 403, 400},
      {"no e-mail", [](StandInProvider& p) { p.email = ""; }, none, 403, 0},
      {"token endpoint down", [](StandInProvider& p) { p.tokenStatus = 500; }, none, 502, 400},
      {"state mismatch", [](StandInProvider&) {},
       [](std::string& url, Backend&, bool&) {
         url = url.substr(0, url.find("&state=")) + "&state=forged";
       },
       400, 302},  // a forged state spends nobody's flow
      {"other browser", [](StandInProvider&) {},
       [](std::string&, Backend&, bool& other) { other = true; }, 400, 400},
      {"flow expired", [](StandInProvider&) {},
       [](std::string&, Backend& b, bool&) { b.now += 601; }, 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInProvider prov;
    {
      std::lock_guard lk(prov.mu);
      c.provider(prov);
    }
    Backend b(prov);
    Browser br, other;
    Page toProvider = br.Get(b.base + "/app-login?port=5000&state=s&via=twitch");
    ASSERT_EQ(toProvider.status, 302);
    Page back = br.Get(toProvider.location);  // the provider's answer
    ASSERT_EQ(back.status, 302);
    std::string url = back.location;
    bool useOther = false;
    c.meddle(url, b, useOther);
    Page p = (useOther ? other : br).Get(url);
    EXPECT_EQ(p.status, c.status) << p.body;
    EXPECT_EQ(p.location, "");
    EXPECT_NE(p.body.find("Не получилось войти"), std::string::npos);
    auto u = b.store->UserByEmail("streamer@example.ru");
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u);
    if (c.genuineLater) {
      EXPECT_EQ(br.Get(back.location).status, c.genuineLater);
    }
  }
}

TEST(AppLogin, RedeemRefusesUnknownReusedAndExpiredCodes) {
  StandInProvider prov;
  Backend b(prov);
  auto fresh = [&]() {
    Browser br;
    Page p = br.SignIn(b.base, "port=5000&state=s&via=twitch");
    EXPECT_EQ(p.status, 302) << p.body;
    return core::QueryFirst(queryOf(p.location), "code").value_or("");
  };
  int status = 0;
  std::string used = fresh();
  Redeem(b, used, "pc1", &status);
  ASSERT_EQ(status, 200);
  std::string late = fresh();
  b.now += 60;  // a code lives 60 s on the backend's clock
  struct Case {
    const char* name;
    std::string code;
  };
  const Case cases[] = {
      {"unknown", "not-a-code"}, {"empty", ""}, {"reused", used}, {"expired", late}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Redeem(b, c.code, "pc1", &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(r["code"], "invalid_handoff");
  }
  // At 59 s it still works.
  std::string onTime = fresh();
  b.now += 59;
  Redeem(b, onTime, "pc1", &status);
  EXPECT_EQ(status, 200);
}

// Another local user runs a sign-in of his own towards the program's port (and, at worst, with
// its state) and delivers his code to the program: redeemed with the program's verifier, it
// signs nobody in. The program's own code needs that verifier too.
TEST(AppLogin, ACodeIsRedeemedOnlyWithTheVerifierOfItsOwnSignIn) {
  StandInProvider prov;
  Backend b(prov);
  const std::string verifier = "program-verifier-0123456789-abcdefghijklmnop";
  const std::string challenge = core::S256Challenge(verifier);
  auto codeOf = [&](const std::string& email, const std::string& query) {
    {
      std::lock_guard lk(prov.mu);
      prov.email = email;
    }
    Browser br;
    Page p = br.SignIn(b.base, query);
    EXPECT_EQ(p.status, 302) << p.body;
    return core::QueryFirst(queryOf(p.location), "code").value_or("");
  };
  struct Case {
    const char* name;
    std::string email, query, verifier;
    int status;
  } cases[] = {
      {"the intruder's code, unbound", "intruder@example.ru", "port=5000&state=s&via=twitch",
       verifier, 400},
      {"the intruder's code, bound to his own verifier", "intruder@example.ru",
       "port=5000&state=s&challenge=" + core::S256Challenge("intruder-verifier") + "&via=twitch",
       verifier, 400},
      {"the program's code without its verifier", "me@example.ru",
       "port=5000&state=s&challenge=" + challenge + "&via=twitch", "", 400},
      {"the program's code with another verifier", "me@example.ru",
       "port=5000&state=s&challenge=" + challenge + "&via=twitch", verifier + "x", 400},
      {"the program's code with its verifier", "me@example.ru",
       "port=5000&state=s&challenge=" + challenge + "&via=twitch", verifier, 200},
      {"an unbound code of an older program", "me@example.ru", "port=5000&state=s&via=twitch", "",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    json r = Redeem(b, codeOf(c.email, c.query), "pc1", &status, c.verifier);
    EXPECT_EQ(status, c.status) << r;
    if (c.status == 200) {
      EXPECT_EQ(r["user"]["email"], c.email);
    } else {
      EXPECT_EQ(r["code"], "invalid_handoff");
    }
  }
  // A challenge that is not one is a bad link.
  Browser br;
  EXPECT_EQ(br.Get(b.base + "/app-login?port=5000&state=s&challenge=short&via=twitch").status, 400);
}

// The whole road as the program and a browser walk it: WaitCode listens and opens the page, the
// browser follows every redirect (backend, provider, backend, the program's loopback), the code
// is redeemed for a session that works.
TEST(AppLogin, EndToEndWithTheProgramsLoopbackWait) {
  StandInProvider prov;
  Backend b(prov);
  std::jthread browser;
  Page last;
  auto [ctx, cancel] =
      core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  auto code = browserlogin::WaitCode(ctx, b.base, "twitch", [&](const std::string& url) {
    browser = std::jthread([url, &last] {
      Browser br;
      last = br.Get(url, /*follow=*/true);
    });
  });
  cancel();
  browser.join();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(last.status, 200);
  EXPECT_NE(last.body.find("Готово!"), std::string::npos);

  int status = 0;
  json s = Redeem(b, code->Code, "pc1", &status, code->Verifier);
  ASSERT_EQ(status, 200) << s;
  auto client = api::Client::New(b.base, {.Version = "0.6.10", .Computer = "pc1"});
  json me;
  core::Error e = client->call(core::Context::Background(), "GET", "/api/me",
                               s["token"].get<std::string>(), nullptr, &me);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(me["user"]["email"], "streamer@example.ru");
}

}  // namespace
}  // namespace vb::backend
