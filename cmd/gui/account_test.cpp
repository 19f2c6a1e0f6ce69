#include "cmd/gui/testing.h"
#include "internal/api/apitest/server.h"
#include "internal/core/base64.h"

#include <sys/socket.h>

#include <regex>

namespace vb::gui {
namespace {

using namespace std::chrono_literals;
using api::apitest::Reply;

std::string rfc3339(core::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A ticket reply: ticket bytes "ticket-N", a key of `keyLen` bytes all equal to N.
Reply ticketReply(core::WallTime expires, uint8_t n = 1, size_t keyLen = 32) {
  const std::string t = "ticket-" + std::to_string(n);
  std::vector<uint8_t> key(keyLen, n);
  json j = {{"ticket", core::Base64(std::vector<uint8_t>(t.begin(), t.end()))},
            {"key", core::Base64(key)},
            {"expires", rfc3339(expires)}};
  return {.Status = 200, .Body = j.dump()};
}

Reply ok(const json& j) { return {.Status = 200, .Body = j.dump()}; }
Reply refusal(int status, const std::string& code, const std::string& error) {
  return {.Status = status, .Body = json({{"code", code}, {"error", error}}).dump()};
}

const json kMe = {{"user", {{"email", "Player@Mail.ru"}, {"createdAt", "2025-02-14T18:30:00Z"}}}};

// A route of the backend's list.
json route(int id, const std::string& name, const std::string& group, const std::string& region,
           bool online, const std::string& purpose = "", double load = 0.1) {
  return {{"id", id},
          {"name", name},
          {"group", group},
          {"region", region},
          {"exit", "127.0.0.1:4" + std::to_string(1000 + id)},
          {"online", online},
          {"load", load},
          {"purpose", purpose},
          {"entries", json::array()}};
}

// The scripted backend and a controller whose settings name it.
struct Fixture {
  Harness h;
  api::apitest::Server srv;

  Fixture() {
    srv.On("GET", "/api/me", ok(kMe));
    srv.On("GET", "/api/routes", ok({{"routes", json::array()}, {"ruGameNets", json::array()}}));
  }
  // Settings naming the backend; `token` non-empty saves a login.
  void settings(const std::string& token = "",
                const std::function<void(settings::Settings&)>& more = {}) {
    const std::string url = srv.URL() + "//";
    std::string saved;
    if (!token.empty()) saved = *settings::Protect(h.protectScope(), token);
    h.writeSettings([&](settings::Settings& s) {
      s.BackendURL = url;
      s.AccountEmail = "player@mail.ru";
      s.AccountToken = saved;
      s.SelectedGame = "cs2";
      if (more) more(s);
    });
  }
  TestApp& start(const std::string& token = "") {
    settings(token);
    return h.startup();
  }
  json body(const std::string& method, const std::string& path, size_t i = 0) {
    auto r = srv.Requests(method, path);
    if (r.size() <= i) return nullptr;
    return r[i].Body.empty() ? json(nullptr) : json::parse(r[i].Body);
  }
  size_t count(const std::string& method, const std::string& path) {
    return srv.Requests(method, path).size();
  }
  std::string savedToken() {
    auto s = settings::Settings::LoadFile(h.settingsPath);
    if (!s || s->AccountToken.empty()) return "";
    auto t = settings::Unprotect(h.protectScope(), s->AccountToken);
    return t ? *t : "<unreadable>";
  }
  std::string savedEmail() {
    auto s = settings::Settings::LoadFile(h.settingsPath);
    return s ? s->AccountEmail : "";
  }
};

TEST(Account, BackendAddressAtStartUp) {
  struct Case {
    const char* name;
    std::string builtin, configured;
    bool enabled;
    std::string logged;  // a piece of the log, or empty
  };
  api::apitest::Server srv;
  const Case cases[] = {
      {"no address: accounts off, the demo as before", "", "", false, ""},
      {"spaces only", "", "   ", false, ""},
      {"plain http to another host is refused", "", "http://vorna.example", false,
       "msg=\"аккаунты выключены\""},
      {"trailing slashes", "", srv.URL() + "///", true, srv.URL() + " logged_in=false"},
      {"the build's origin wins", srv.URL() + "/", "https://elsewhere.example", true,
       srv.URL() + " logged_in=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.deps.builtinBackend = c.builtin;
    h.writeSettings([&](settings::Settings& s) {
      s.BackendURL = c.configured;
      s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    });
    TestApp& app = h.startup();
    State st = app.GetState();
    EXPECT_EQ(st.Account.Enabled, c.enabled);
    if (!c.logged.empty()) {
      EXPECT_TRUE(h.sink->Has(c.logged)) << h.sink->Text();
    }
    EXPECT_EQ(h.sink->Has("аккаунты включены"), c.enabled);
    if (c.enabled) {
      EXPECT_TRUE(st.Servers.empty()) << "with a backend the servers are its relays alone";
      EXPECT_EQ(app.Login("a@b.ru", "x").second.text(),
                "Сервер Vorna ответил ошибкой 404. "
                "Попробуйте позже.");
    } else {
      ASSERT_EQ(st.Servers.size(), 1u);
      EXPECT_EQ(st.Servers[0].ID, "s1");
      EXPECT_EQ(app.Login("a@b.ru", "x").second.text(), "аккаунты выключены");
      EXPECT_EQ(app.Devices().second.text(), "Войдите в аккаунт.");
      EXPECT_EQ(app.LoginBrowser("twitch").second.text(), "аккаунты выключены");
      EXPECT_EQ(app.AuthProviders().first, json::object());
    }
  }
  EXPECT_EQ(srv.Requests("POST", "/api/auth/login").size(), 2u);
}

TEST(Account, SavedLoginAtStartUp) {
  struct Case {
    const char* name;
    std::function<std::string(Harness&)> saved;
    bool loggedIn;
  };
  const Case cases[] = {
      {"readable", [](Harness& h) { return *settings::Protect(h.protectScope(), "tok-1"); }, true},
      {"not base64", [](Harness&) { return std::string("%%%not base64"); }, false},
      {"written by another user",
       [](Harness& h) { return *settings::Protect(h.protectScope(2000), "tok-1"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string saved = c.saved(f.h);
    f.settings("", [&](settings::Settings& s) { s.AccountToken = saved; });
    TestApp& app = f.h.startup();
    State st = app.GetState();
    EXPECT_EQ(st.Account.LoggedIn, c.loggedIn);
    EXPECT_EQ(st.Account.Email, c.loggedIn ? "Player@Mail.ru" : "player@mail.ru");
    EXPECT_EQ(f.h.sink->Has("сохранённый вход не читается, нужен повторный вход"), !c.loggedIn);
    if (c.loggedIn) {
      // The start-up refresh confirmed the login with the saved token.
      auto me = f.srv.Requests("GET", "/api/me");
      ASSERT_EQ(me.size(), 1u);
      EXPECT_EQ(me[0].Header("authorization"), "Bearer tok-1");
      EXPECT_EQ(st.Account.Since, "2025-02-14T18:30:00Z");
      EXPECT_EQ(st.Account.Computer, api::ComputerName());
      EXPECT_EQ(f.savedEmail(), "Player@Mail.ru") << "the e-mail follows the account's";
    } else {
      EXPECT_EQ(f.count("GET", "/api/me"), 0u);
      // The unreadable value stays until a sign-in or sign-out overwrites it.
      EXPECT_EQ(settings::Settings::LoadFile(f.h.settingsPath)->AccountToken, saved);
    }
  }
}

TEST(Account, SignInSteps) {
  const json okReply = {{"status", "ok"},
                        {"email", "player@mail.ru"},
                        {"token", "tok-2"},
                        {"user", {{"email", "Player@Mail.ru"}}}};
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    std::function<std::pair<AuthResult, core::Error>(TestApp&)> call;
    json wantBody;
    std::string wantStatus, wantEmail, wantErr;
  };
  const Case cases[] = {
      {"register asks for the code",
       "/api/auth/register",
       ok({{"status", "verify"}, {"email", "new@mail.ru"}}),
       [](TestApp& a) { return a.Register("New@mail.ru", "пароль-123"); },
       {{"email", "New@mail.ru"}, {"password", "пароль-123"}},
       "verify",
       "new@mail.ru",
       ""},
      {"login that needs a code keeps the typed address",
       "/api/auth/login",
       ok({{"status", "verify"}, {"email", ""}}),
       [](TestApp& a) { return a.Login("typed@mail.ru", "pw"); },
       {{"email", "typed@mail.ru"}, {"password", "pw"}},
       "verify",
       "typed@mail.ru",
       ""},
      {"ok without a token is a code step",
       "/api/auth/login",
       ok({{"status", "ok"}, {"email", "typed@mail.ru"}}),
       [](TestApp& a) { return a.Login("typed@mail.ru", "pw"); },
       {{"email", "typed@mail.ru"}, {"password", "pw"}},
       "verify",
       "typed@mail.ru",
       ""},
      {"login keeps the account's spelling",
       "/api/auth/login",
       ok(okReply),
       [](TestApp& a) { return a.Login("player@mail.ru", "pw"); },
       {{"email", "player@mail.ru"}, {"password", "pw"}},
       "ok",
       "Player@Mail.ru",
       ""},
      {"verify with an empty address",
       "/api/auth/verify",
       ok(okReply),
       [](TestApp& a) { return a.Verify("", "123456"); },
       {{"email", ""}, {"code", "123456"}},
       "ok",
       "Player@Mail.ru",
       ""},
      {"reset signs in",
       "/api/auth/reset",
       ok(okReply),
       [](TestApp& a) { return a.ResetPassword("p@m.ru", "654321", "новый"); },
       {{"email", "p@m.ru"}, {"code", "654321"}, {"password", "новый"}},
       "ok",
       "Player@Mail.ru",
       ""},
      {"a refusal reaches the page as the backend wrote it",
       "/api/auth/login",
       refusal(400, "bad_password", "Неверная почта или пароль."),
       [](TestApp& a) { return a.Login("p@m.ru", "x"); },
       {{"email", "p@m.ru"}, {"password", "x"}},
       "",
       "",
       "Неверная почта или пароль."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.srv.On("POST", c.path, c.reply);
    TestApp& app = f.start();
    f.h.host.clear();
    auto [res, err] = c.call(app);
    EXPECT_EQ(f.body("POST", c.path), c.wantBody);
    EXPECT_EQ(f.srv.Requests("POST", c.path)[0].Has("authorization"), false);
    EXPECT_EQ(err ? err.text() : "", c.wantErr);
    EXPECT_EQ(res.Status, c.wantStatus);
    EXPECT_EQ(res.Email, c.wantEmail);
    const bool in = c.wantStatus == "ok";
    EXPECT_EQ(res.State.Account.LoggedIn, in);
    EXPECT_EQ(f.savedToken(), in ? "tok-2" : "");
    EXPECT_EQ(f.savedEmail(), in ? "Player@Mail.ru" : "player@mail.ru");
    if (in) {
      EXPECT_TRUE(f.h.sink->Has("msg=\"вход в аккаунт\" email=Player@Mail.ru"));
      // The account was refreshed with the new token before the answer.
      auto me = f.srv.Requests("GET", "/api/me");
      ASSERT_EQ(me.size(), 1u);
      EXPECT_EQ(me[0].Header("authorization"), "Bearer tok-2");
      EXPECT_FALSE(f.h.host.named("account").empty());
    }
  }
}

TEST(Account, RequestsWithoutAnswerRecord) {
  Fixture f;
  for (const char* p : {"/api/auth/resend", "/api/auth/forgot", "/api/account/password",
                        "/api/account/email", "/api/account/logout-others"}) {
    f.srv.On("POST", p, Reply{.Status = 204, .Body = ""});
  }
  TestApp& app = f.start("tok-1");
  EXPECT_FALSE(app.ResendCode("p@m.ru", true));
  EXPECT_FALSE(app.ResendCode("p@m.ru", false));
  EXPECT_EQ(f.body("POST", "/api/auth/resend", 0),
            json({{"email", "p@m.ru"}, {"purpose", "reset"}}));
  EXPECT_EQ(f.body("POST", "/api/auth/resend", 1),
            json({{"email", "p@m.ru"}, {"purpose", "verify"}}));
  EXPECT_FALSE(app.ForgotPassword("p@m.ru"));
  EXPECT_EQ(f.body("POST", "/api/auth/forgot"), json({{"email", "p@m.ru"}}));

  EXPECT_FALSE(app.ChangePassword("старый", "новый"));
  EXPECT_EQ(f.body("POST", "/api/account/password"),
            json({{"current", "старый"}, {"new", "новый"}}));
  EXPECT_TRUE(f.h.sink->Has("пароль изменён"));
  EXPECT_FALSE(app.ChangeEmail("new@mail.ru", "pw"));
  EXPECT_EQ(f.body("POST", "/api/account/email"),
            json({{"email", "new@mail.ru"}, {"password", "pw"}}));
  EXPECT_FALSE(app.LogoutOthers());
  EXPECT_EQ(f.srv.Requests("POST", "/api/account/logout-others")[0].Header("authorization"),
            "Bearer tok-1");

  // The e-mail changes when the code is confirmed.
  f.srv.On("POST", "/api/account/email/confirm", ok({{"user", {{"email", "New@Mail.ru"}}}}));
  auto [st, err] = app.ConfirmEmail("111222");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(f.body("POST", "/api/account/email/confirm"), json({{"code", "111222"}}));
  EXPECT_EQ(st.Account.Email, "New@Mail.ru");
  EXPECT_EQ(f.savedEmail(), "New@Mail.ru");
  EXPECT_TRUE(f.h.sink->Has("msg=\"почта изменена\" email=New@Mail.ru"));
  f.srv.On("POST", "/api/account/email/confirm", refusal(400, "bad_code", "Неверный код."));
  std::tie(st, err) = app.ConfirmEmail("000000");
  EXPECT_EQ(err.text(), "Неверный код.");
  EXPECT_EQ(st.Account.Email, "New@Mail.ru");

  f.srv.On("GET", "/api/account/devices",
           ok({{"devices", {{{"id", "d1"}, {"name", "PC"}, {"current", true}, {"slot", 1}}}}}));
  auto [list, derr] = app.Devices();
  ASSERT_FALSE(derr);
  EXPECT_EQ(list.dump(), R"([{"id":"d1","name":"PC","current":true,"slot":1}])");

  f.srv.On("GET", "/api/auth/providers", ok({{"twitch", true}}));
  EXPECT_EQ(app.AuthProviders().first, json({{"twitch", true}}));
}

TEST(Account, RefusedLoginElsewhereLeavesTheNotice) {
  Fixture f;
  TestApp& app = f.start("tok-1");
  f.h.host.clear();
  f.srv.On("GET", "/api/account/devices",
           refusal(401, "other_device", "Вы вошли на другом компьютере."));
  auto [list, err] = app.Devices();
  EXPECT_EQ(err.text(), "Вы вошли на другом компьютере.");
  EXPECT_TRUE(list.is_null());
  State st = app.GetState();
  EXPECT_FALSE(st.Account.LoggedIn);
  EXPECT_TRUE(st.Account.Enabled);
  EXPECT_EQ(st.Account.Notice, "Вы вошли на другом компьютере.");
  EXPECT_EQ(st.Account.Email, "Player@Mail.ru");
  EXPECT_EQ(f.savedToken(), "");
  EXPECT_EQ(f.savedEmail(), "Player@Mail.ru");
  EXPECT_TRUE(f.h.sink->Has("вход выполнен на другом компьютере — здесь вход сброшен"));
  ASSERT_FALSE(f.h.host.named("account").empty());
  EXPECT_EQ(f.h.host.named("account").back()["account"]["notice"],
            "Вы вошли на другом компьютере.");
  // Without a token nothing is sent.
  EXPECT_EQ(app.LogoutOthers().text(), "Войдите в аккаунт.");
  EXPECT_EQ(f.count("POST", "/api/account/logout-others"), 0u);

  // The next sign-in clears the notice.
  f.srv.On("POST", "/api/auth/login",
           ok({{"status", "ok"}, {"token", "tok-3"}, {"user", {{"email", "Player@Mail.ru"}}}}));
  auto [res, lerr] = app.Login("Player@Mail.ru", "pw");
  ASSERT_FALSE(lerr) << lerr.text();
  EXPECT_EQ(res.State.Account.Notice, "");
  EXPECT_TRUE(res.State.Account.LoggedIn);
}

TEST(Account, AStaleRefusalKeepsTheNewerLogin) {
  Fixture f;
  f.srv.On("POST", "/api/auth/login",
           ok({{"status", "ok"}, {"token", "tok-3"}, {"user", {{"email", "Player@Mail.ru"}}}}));
  TestApp& app = f.start("tok-1");
  // The user signs in again while the old token's request is out; its refusal comes after.
  f.srv.On("GET", "/api/account/devices", [&](const api::apitest::Request&) {
    EXPECT_FALSE(app.Login("player@mail.ru", "pw").second);
    return refusal(401, "other_device", "Вы вошли на другом компьютере.");
  });
  EXPECT_EQ(app.Devices().second.text(), "Вы вошли на другом компьютере.");
  State st = app.GetState();
  EXPECT_TRUE(st.Account.LoggedIn);
  EXPECT_EQ(st.Account.Notice, "");
  EXPECT_EQ(f.savedToken(), "tok-3");
}

TEST(Account, LogoutSignsOutHereWhateverTheBackendSays) {
  Fixture f;
  f.srv.On("POST", "/api/auth/logout", Reply{.Status = 503, .Body = "<html>"});
  TestApp& app = f.start("tok-1");
  app.setRelays({makeServer("group-A", "A", "DE")}, {}, {}, {});
  f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 2h));
  ASSERT_FALSE(app.Start().second);
  auto [st, err] = app.Logout();
  EXPECT_FALSE(err);
  auto lo = f.srv.Requests("POST", "/api/auth/logout");
  ASSERT_EQ(lo.size(), 1u);
  EXPECT_EQ(lo[0].Header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(st.Account.LoggedIn);
  EXPECT_EQ(st.Status.State, "idle");
  EXPECT_TRUE(st.Servers.empty());
  EXPECT_EQ(f.h.starter.byPriority(0)[0]->stops(), 1);
  EXPECT_EQ(f.savedToken(), "");
  EXPECT_TRUE(f.h.sink->Has("выход из аккаунта"));
}

// The callback server's answer to a browser's GET; 0 when nothing listens.
int callback(uint16_t port, const std::string& target) {
  return testutil::LoopbackGet(port, target).Status;
}

TEST(Account, BrowserSignIn) {
  Fixture f;
  f.srv.On("POST", "/api/auth/app-handoff/redeem",
           ok({{"status", "ok"}, {"token", "tok-b"}, {"user", {{"email", "Streamer@Mail.ru"}}}}));
  std::vector<int> answers;
  std::string challenge;
  f.h.host.onOpen = [&](const std::string& url) {
    std::smatch m;
    // Only the local start page is opened; it sends the browser on with the state.
    ASSERT_TRUE(std::regex_match(url, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/start"))) << url;
    const auto port = static_cast<uint16_t>(std::stoi(m[1]));
    int fd = testutil::DialLoopback(port);
    const std::string req = "GET /start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const std::string start = testutil::ReadAll(fd);
    ::close(fd);
    ASSERT_TRUE(std::regex_search(
        start, m,
        std::regex("Location: " + f.srv.URL() +
                   "/app-login\\?port=\\d+&state=([A-Za-z0-9_-]{32})&challenge=([A-Za-z0-9_-]{43})"
                   "&via=twitch\r\n")))
        << start;
    challenge = m[2];
    // A wrong state and an empty code get 400 and the wait goes on.
    answers.push_back(callback(port, "/callback?state=wrong&code=abc"));
    answers.push_back(callback(port, "/callback?state=" + m[1].str() + "&code="));
    answers.push_back(callback(port, "/callback?state=" + m[1].str() + "&code=abc"));
  };
  TestApp& app = f.start();
  const int shows = f.h.host.shows;
  auto [res, err] = app.LoginBrowser("twitch");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(answers, (std::vector<int>{400, 400, 200}));
  json redeemed = f.body("POST", "/api/auth/app-handoff/redeem");
  EXPECT_EQ(redeemed["code"], "abc");
  ASSERT_TRUE(redeemed["verifier"].is_string());
  EXPECT_EQ(redeemed["verifier"].get<std::string>().size(), 43u)
      << "the secret behind the challenge";
  EXPECT_FALSE(challenge.empty());
  // The account that arrived is named before anything uses it.
  EXPECT_EQ(res.Status, "confirm");
  EXPECT_EQ(res.Email, "Streamer@Mail.ru");
  EXPECT_FALSE(res.State.Account.LoggedIn);
  EXPECT_EQ(f.savedToken(), "");
  EXPECT_EQ(f.h.host.shows, shows + 1) << "the window comes forward to ask";
  EXPECT_TRUE(f.h.sink->Has("msg=\"вход через браузер\" via=twitch"));

  // Not the user's: its session is ended at the backend and nothing changes here.
  auto [no, noErr] = app.ConfirmBrowserLogin(false);
  ASSERT_FALSE(noErr) << noErr.text();
  EXPECT_EQ(no.Status, "declined");
  EXPECT_FALSE(no.State.Account.LoggedIn);
  EXPECT_EQ(f.savedToken(), "");
  auto ended = f.srv.Requests("POST", "/api/auth/logout");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Header("authorization"), "Bearer tok-b");
  EXPECT_EQ(app.ConfirmBrowserLogin(true).second.text(),
            "Вход через браузер не ждёт подтверждения. Начните его снова.");

  // The user's own: signed in with it.
  ASSERT_EQ(app.LoginBrowser("twitch").first.Status, "confirm");
  auto [yes, yesErr] = app.ConfirmBrowserLogin(true);
  ASSERT_FALSE(yesErr) << yesErr.text();
  EXPECT_EQ(yes.Status, "ok");
  EXPECT_EQ(yes.Email, "Streamer@Mail.ru");
  EXPECT_TRUE(yes.State.Account.LoggedIn);
  EXPECT_EQ(f.savedToken(), "tok-b");
}

TEST(Account, BrowserSignInEnds) {
  Fixture f;
  f.h.deps.browserLoginLimit = 300ms;
  TestApp& app = f.start();
  // The limit: the wait ends and its port is closed.
  auto [res, err] = app.LoginBrowser("twitch");
  EXPECT_EQ(err.text(), "Не дождались входа в браузере. Попробуйте ещё раз.");
  std::smatch m;
  const std::string url = f.h.host.urls().at(0);
  ASSERT_TRUE(std::regex_search(url, m, std::regex("127\\.0\\.0\\.1:(\\d+)/start")));
  EXPECT_EQ(callback(static_cast<uint16_t>(std::stoi(m[1])), "/callback"), 0);

  // A newer sign-in ends the older one; cancelling ends the newer one.
  Fixture g;
  g.h.deps.browserLoginLimit = 60s;
  TestApp& app2 = g.start();
  core::Error first;
  std::thread older([&] { first = app2.LoginBrowser("twitch").second; });
  ASSERT_TRUE(testutil::Eventually([&] { return g.h.host.urls().size() == 1; }));
  core::Error second;
  std::thread newer([&] { second = app2.LoginBrowser("twitch").second; });
  older.join();
  EXPECT_EQ(first.text(), "Вход отменён.");
  ASSERT_TRUE(testutil::Eventually([&] { return g.h.host.urls().size() == 2; }));
  app2.CancelBrowserLogin();
  newer.join();
  EXPECT_EQ(second.text(), "Вход отменён.");
  EXPECT_EQ(g.count("POST", "/api/auth/app-handoff/redeem"), 0u);
}

TEST(Account, TicketReuseAndBadReplies) {
  struct Case {
    const char* name;
    core::Duration left;  // of the held ticket's life
    bool fresh;
  };
  const Case cases[] = {{"31 minutes left: reused", 31min, false},
                        {"30 minutes left: renewed", 30min, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TestApp& app = f.start("tok-1");
    f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + c.left, 1));
    auto t1 = AppPeer::ticket(app, false);
    ASSERT_TRUE(t1) << t1.error().text();
    EXPECT_EQ(t1->Key[0], 1);
    EXPECT_TRUE(t1->PSK.empty());
    f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 2h, 2));
    auto t2 = AppPeer::ticket(app, false);
    ASSERT_TRUE(t2);
    EXPECT_EQ(t2->Key[0], c.fresh ? 2 : 1);
    EXPECT_EQ(f.count("POST", "/api/ticket"), c.fresh ? 2u : 1u);
    EXPECT_EQ(f.srv.Requests("POST", "/api/ticket")[0].Header("authorization"), "Bearer tok-1");
  }

  Fixture f;
  TestApp& app = f.start("tok-1");
  f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 2h, 1));
  ASSERT_TRUE(AppPeer::ticket(app, false));
  // A key of 31 bytes: refused, and the held ticket stays.
  f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 2h, 2, 31));
  auto bad = AppPeer::ticket(app, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Сервер Vorna прислал повреждённый ключ доступа.");
  auto held = AppPeer::ticket(app, false);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Key[0], 1);

  // A backend that wants a newer program: the update view says so and nothing starts.
  f.srv.On("POST", "/api/ticket", refusal(426, "update_required", "Обновите программу."));
  auto old = AppPeer::ticket(app, true);
  EXPECT_EQ(old.error().text(), "Обновите программу.");
  EXPECT_TRUE(app.GetState().Update.Required);
  ASSERT_FALSE(f.h.host.named("update").empty());
  EXPECT_EQ(f.h.host.named("update").back()["required"], true);
  app.setRelays({makeServer("group-A", "A", "DE")}, {}, {}, {});
  EXPECT_EQ(app.Start().second.text(),
            "Эта версия устарела — обновите приложение, чтобы продолжить.");

  // Signed out: no request.
  Fixture g;
  TestApp& out = g.start();
  EXPECT_EQ(AppPeer::ticket(out, false).error().text(),
            "Войдите в аккаунт, чтобы включить ускорение.");
  EXPECT_EQ(g.count("POST", "/api/ticket"), 0u);
}

TEST(Account, RefusedTicketStopsEveryBoost) {
  Fixture f;
  f.h.deps.spawn = nullptr;  // the halt runs on its own thread, as in the program
  TestApp& app = f.start("tok-1");
  app.setRelays({makeServer("group-A", "A", "DE")}, {}, {}, {});
  f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 50min));
  ASSERT_FALSE(app.Start().second);
  auto game = f.h.starter.byPriority(0).at(0);
  // The page must not hear "stopped" while the session is still running.
  std::atomic<size_t> haltsToldBeforeStop{0};
  game->onStop = [&] {
    for (const json& s : f.h.host.named("status")) {
      if (s.value("error", "") == kLoginLostReason) ++haltsToldBeforeStop;
    }
  };

  f.srv.On("POST", "/api/ticket", refusal(401, "", "Войдите снова."));
  AppPeer::tick(app, 30);  // the renewal: under an hour left
  app.waitTasks();
  EXPECT_EQ(game->stops(), 1);
  EXPECT_EQ(haltsToldBeforeStop, 0u);
  ASSERT_FALSE(f.h.host.named("status").empty());
  EXPECT_EQ(f.h.host.named("status").back().value("error", ""), kLoginLostReason);
  State st = app.GetState();
  EXPECT_FALSE(st.Account.LoggedIn);
  EXPECT_EQ(st.Status.State, "idle");
  EXPECT_EQ(st.Status.Error, kLoginLostReason);
  EXPECT_TRUE(st.Servers.empty());
  EXPECT_TRUE(f.h.sink->Has("не удалось обновить ключ доступа"));
  EXPECT_TRUE(f.h.sink->Has("ускорение выключено: доступа к серверам нет"));
  EXPECT_EQ(f.savedToken(), "");
}

TEST(Account, QuitDoesNotWaitForASlowBackend) {
  Fixture f;
  f.h.deps.spawn = nullptr;
  TestApp& app = f.start("tok-1");
  app.setRelays({makeServer("group-A", "A", "DE")}, {}, {}, {});
  f.srv.On("POST", "/api/ticket", Reply{.Status = 200, .Body = "", .Hang = true});
  core::Error startErr;
  std::thread starting([&] { startErr = app.Start().second; });
  ASSERT_TRUE(testutil::Eventually([&] { return f.count("POST", "/api/ticket") == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  app.shutdown();  // waits for the reconcile, whose ticket request it cancels
  starting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the ticket's own limit is 20 s";
  EXPECT_TRUE(startErr.is(api::ErrUnreachable)) << startErr.text();
  EXPECT_TRUE(f.h.starter.started().empty());
}

TEST(Account, RenewalHandsEverySessionTheSameTicket) {
  struct Case {
    const char* name;
    core::Duration left;
    bool renewed;
  };
  const Case cases[] = {{"61 minutes left: nothing", 61min, false},
                        {"60 minutes left: renewed", 60min, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings("tok-1", [](settings::Settings& s) { s.EnabledApps = {"discord", "chrome"}; });
    TestApp& app = f.h.startup();
    app.setRelays({makeServer("group-A", "A", "DE")}, {makeServer("group-W", "W", "DE")},
                  {makeServer("group-V", "V", "DE")}, {});
    f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + c.left, 1));
    ASSERT_FALSE(app.Start().second);
    ASSERT_EQ(f.h.starter.started().size(), 3u);
    f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 3h, 2));
    AppPeer::tick(app, 30);
    EXPECT_EQ(f.count("POST", "/api/ticket"), c.renewed ? 2u : 1u);
    for (const auto& s : f.h.starter.started()) {
      EXPECT_EQ(s->cfg.Credentials.Key[0], 1);
      auto creds = s->creds();
      ASSERT_EQ(creds.size(), c.renewed ? 1u : 0u);
      if (c.renewed) {
        EXPECT_EQ(creds[0].Key[0], 2);
        EXPECT_EQ(std::string(creds[0].Ticket.begin(), creds[0].Ticket.end()), "ticket-2");
      }
    }
    EXPECT_EQ(f.h.sink->Has("msg=\"ключ доступа обновлён\" until="), c.renewed);
  }
}

TEST(Account, RefreshBuildsTheRelayLists) {
  Fixture f;
  f.srv.On("GET", "/api/routes",
           ok({{"routes",
                {route(1, "A1", "A", "DE", false), route(2, "B1", "B", "NL", false),
                 route(3, "A2", "A", "DE", true), route(4, "X", "", "RU", false),
                 route(5, "W", "", "DE", true, "apps"), route(6, "V", "", "DE", true, "voice"),
                 route(7, "Z", "", "FI", true, "other")}},
               {"ruGameNets", {"10.1.2.3/8"}}}));
  TestApp& app = f.start("tok-1");
  State st = app.GetState();
  std::vector<std::string> ids;
  for (const auto& s : st.Servers) ids.push_back(s.ID + (s.Online ? "+" : "-"));
  EXPECT_EQ(ids, (std::vector<std::string>{"group-A+", "group-B-", "group-X-", "group-Z+"}));
  EXPECT_TRUE(st.AppsAvailable);
  EXPECT_FALSE(st.Account.Offline);

  // Unreachable: marked offline, everything else stays.
  f.srv.On("GET", "/api/routes", Reply{.Status = 503, .Body = "<html>busy</html>"});
  auto [st2, err] = app.RefreshAccount();
  EXPECT_EQ(err.text(), "Сервер Vorna ответил ошибкой 503. Попробуйте позже.");
  EXPECT_TRUE(st2.Account.Offline);
  EXPECT_TRUE(st2.Account.LoggedIn);
  EXPECT_EQ(st2.Servers.size(), 4u);
  EXPECT_FALSE(f.h.host.named("account").empty());

  // An empty ruGameNets keeps the networks of the last list.
  f.srv.On("GET", "/api/routes",
           ok({{"routes", {route(8, "M", "", "RU", true), route(9, "F", "", "DE", true)}},
               {"ruGameNets", json::array()}}));
  std::tie(st2, err) = app.RefreshAccount();
  ASSERT_FALSE(err);
  EXPECT_FALSE(st2.Account.Offline);
  auto split = AppPeer::autoSplit(app, "pubg", makeServer("group-M", "M", "RU"));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->Except.size(), 1u);
  EXPECT_EQ(split->Except[0].ToString(), "10.0.0.0/8");

  // A refused login on the refresh signs out and empties the game list.
  f.srv.On("GET", "/api/me", refusal(401, "", "Сессия истекла."));
  std::tie(st2, err) = app.RefreshAccount();
  EXPECT_EQ(err.text(), "Сессия истекла.");
  EXPECT_FALSE(st2.Account.LoggedIn);
  EXPECT_TRUE(st2.Servers.empty());
}

TEST(Account, ActivityReports) {
  Fixture f;
  f.settings("tok-1", [](settings::Settings& s) { s.EnabledApps = {"chrome"}; });
  TestApp& app = f.h.startup();
  auto report = [&] { AppPeer::tick(app, 2); };

  report();
  EXPECT_EQ(f.count("POST", "/api/activity"), 0u) << "no session: nothing to say";

  app.setRelays({makeServer("group-A", "A", "DE")}, {}, {}, {});
  f.srv.On("POST", "/api/ticket", ticketReply(f.h.wall + 2h));
  ASSERT_FALSE(app.Start().second);
  f.h.setRunning({"cs2.exe"});
  report();
  ASSERT_EQ(f.count("POST", "/api/activity"), 1u);
  EXPECT_EQ(
      f.body("POST", "/api/activity").dump(),
      R"({"game":"cs2","gameName":"Counter-Strike 2","running":true,"apps":["Google Chrome"]})");

  f.h.clock.Advance(59s);
  report();
  EXPECT_EQ(f.count("POST", "/api/activity"), 1u) << "unchanged: once a minute";
  f.h.clock.Advance(1s);
  report();
  EXPECT_EQ(f.count("POST", "/api/activity"), 2u);

  // A changed report goes out at once.
  ASSERT_FALSE(app.Stop().second);
  app.SetAppEnabled("chrome", false);
  app.SetAppEnabled("discord", true);  // rides in the game session without voice relays
  report();
  ASSERT_EQ(f.count("POST", "/api/activity"), 3u);
  EXPECT_EQ(f.body("POST", "/api/activity", 2).dump(),
            R"({"game":"","gameName":"","running":false,"apps":["Discord"]})");
}

}  // namespace
}  // namespace vb::gui
