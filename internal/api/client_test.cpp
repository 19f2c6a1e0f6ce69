/*
 * Drives the API client over real sockets against apitest::Server, which replays registered
 * replies and records the requests it receives. ResolveBase is tested as a plain function first,
 * because its result is the base URL a client is built with. The tests of call then check both
 * ends: what the server saw, and whether the caller got a parsed reply, an ApiError, a decode
 * failure or ErrUnreachable. The tables run in one loop per test, and a failing ASSERT leaves the
 * whole test, so later rows are then not run.
 */
#include "internal/api/client.h"

#include "internal/api/apitest/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vb::api {
namespace {

using apitest::Reply;

// The version is fixed here because the User-Agent expectation below ends in the same 0.6.10. The
// default computer name is not empty, so a client built without arguments sends the device header.
std::shared_ptr<Client> newClient(const std::string& base,
                                  std::optional<std::string> computer = "box",
                                  core::Duration timeout = kRequestTimeout) {
  return Client::New(base, {.Version = "0.6.10", .Timeout = timeout, .Computer = computer});
}

TEST(ResolveBase, BuiltinWinsThenSettingsThenOff) {
  struct Case {
    const char* name;
    const char* builtin;
    const char* configured;
    // An empty string is a successful result meaning that no backend is set, so it must not be
    // confused with nullptr.
    const char* want;  // nullptr: refused
  } cases[] = {
      {"built-in with trailing slashes", "https://api.vorna.example///", "",
       "https://api.vorna.example"},
      {"built-in ignores the setting", "https://a.example", "https://b.example",
       "https://a.example"},
      {"setting trimmed", "", "  https://b.example/ \t", "https://b.example"},
      {"spaces only: off", "", "   ", ""},
      {"nothing: off", "", "", ""},
      {"loopback v4 over http", "", "http://127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"loopback range over http", "", "http://127.8.9.1/", "http://127.8.9.1"},
      {"localhost over http", "", "HTTP://LOCALHOST:80", "HTTP://LOCALHOST:80"},
      {"loopback v6 over http", "", "http://[::1]:9000", "http://[::1]:9000"},
      {"remote host over http", "", "http://api.vorna.example", nullptr},
      {"loopback-looking name", "", "http://127.0.0.1.evil.example", nullptr},
      {"user info hides the host", "", "https://127.0.0.1@evil.example", nullptr},
      {"other scheme", "", "ftp://api.vorna.example", nullptr},
      {"no scheme", "", "api.vorna.example", nullptr},
      {"no host", "", "https://", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveBase(c.builtin, c.configured);
    if (!c.want) {
      ASSERT_FALSE(got);
      // The refusal has to tell the user which form is accepted, so the test looks for the scheme
      // and not for the whole sentence.
      EXPECT_NE(got.error().text().find("https://"), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Client, RequestCarriesTheFixedHeadersAndBody) {
  apitest::Server srv;
  srv.On("POST", "/api/auth/login", Reply{.Status = 200, .Body = R"({"status":"ok"})"});
  srv.On("GET", "/api/me", Reply{.Status = 200, .Body = "{}"});
  // Three extra slashes go through ResolveBase, so the Target check below fails if any of them
  // reaches the request line.
  auto base = ResolveBase("", srv.URL() + "///");
  ASSERT_TRUE(base);

  struct Case {
    const char* name;
    std::optional<std::string> computer;
    std::string token;
    bool withBody;
  } cases[] = {
      {"device and token", "box-1", "tok", true},
      {"empty computer name: no device header", "", "tok", true},
      {"no token: no authorization", "box-1", "", false},
  };
  // The server's log grows over the whole test, so the rows expect 1, 2 and 3 requests. A retry or
  // a stray extra request would break the count.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(*base, c.computer);
    // The Cyrillic password shows that non-ASCII text survives serialising and parsing unchanged.
    json body = {{"email", "a@b.c"}, {"password", "пароль"}};
    json out;
    const char* method = c.withBody ? "POST" : "GET";
    const char* path = c.withBody ? "/api/auth/login" : "/api/me";
    ASSERT_FALSE(client->call(core::Context::Background(), method, path, c.token,
                              c.withBody ? &body : nullptr, &out));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), ++seen);
    const auto& r = reqs.back();
    EXPECT_EQ(r.Method, method);
    EXPECT_EQ(r.Target, path) << "exactly one slash between host and path";
    // Expected on the GET row too, although that request has no body.
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("user-agent"), "VornaBoost/0.6.10");
    // Has and Header are checked together because Header alone cannot tell an absent header from
    // an empty one. For the row with an empty computer name, Has must be false and Header must
    // read "".
    EXPECT_EQ(r.Has("x-vorna-device"), !c.computer->empty());
    EXPECT_EQ(r.Header("x-vorna-device"), *c.computer);
    EXPECT_EQ(r.Has("authorization"), !c.token.empty());
    EXPECT_EQ(r.Header("authorization"), c.token.empty() ? "" : "Bearer " + c.token);
    if (c.withBody) {
      EXPECT_EQ(json::parse(r.Body), body);
      EXPECT_EQ(out, json({{"status", "ok"}}));
    } else {
      EXPECT_TRUE(r.Body.empty());
    }
  }
}

TEST(Client, RepliesBecomeResultsOrApiErrors) {
  // With both quotes this is a valid JSON string of kMaxReplyBytes + 12 bytes. If it fails to
  // decode, the cause is the cut at the limit and not bad syntax.
  const std::string big = "\"" + std::string(kMaxReplyBytes + 10, 'x') + "\"";
  enum Want { Ok, Api, Decode };
  struct Case {
    const char* name;
    Reply reply;
    // Decides whether call gets an output pointer. With nullptr a 2xx body is not decoded, so 204,
    // HTML and the oversized reply all succeed; with a pointer, the empty 204 and the cut reply
    // are decode failures.
    bool wantOut;
    Want want;
    int status = 0;
    std::string code, text;
  } cases[] = {
      {"200 record", {200, R"({"a":1})"}, true, Ok, 0, "", ""},
      {"503 html",
       {503, "<html>down</html>", "text/html"},
       true,
       Api,
       503,
       "",
       "Сервер Vorna ответил ошибкой 503. Попробуйте позже."},
      {"400 code and error",
       {400, R"({"code":"bad_code","error":"Неверный код."})"},
       true,
       Api,
       400,
       "bad_code",
       "Неверный код."},
      {"404 code only",
       {404, R"({"code":"not_found"})"},
       false,
       Api,
       404,
       "not_found",
       "Сервер Vorna ответил ошибкой 404. Попробуйте позже."},
      {"500 empty error",
       {500, R"({"error":"","code":"x"})"},
       false,
       Api,
       500,
       "x",
       "Сервер Vorna ответил ошибкой 500. Попробуйте позже."},
      {"401 other device",
       {401, R"({"code":"other_device","error":"Вход с другого ПК."})"},
       true,
       Api,
       401,
       "other_device",
       "Вход с другого ПК."},
      {"204 when a record is expected", {204, ""}, true, Decode, 0, "", ""},
      {"204 when nothing is expected", {204, ""}, false, Ok, 0, "", ""},
      {"200 not json, nothing expected", {200, "<html/>", "text/html"}, false, Ok, 0, "", ""},
      {"over 1 MiB is cut", {200, big}, true, Decode, 0, "", ""},
      {"over 1 MiB, nothing expected", {200, big}, false, Ok, 0, "", ""},
  };
  apitest::Server srv;
  auto client = newClient(srv.URL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the same route again for each row, which relies on the new reply replacing the
    // previous one.
    srv.On("POST", "/api/x", c.reply);
    json out;
    auto err = client->call(core::Context::Background(), "POST", "/api/x", "t", nullptr,
                            c.wantOut ? &out : nullptr);
    switch (c.want) {
      case Ok:
        EXPECT_FALSE(err) << err.text();
        if (c.wantOut) {
          EXPECT_EQ(out, json::parse(c.reply.Body));
        }
        break;
      case Api: {
        ASSERT_TRUE(err);
        auto* ae = err.as<ApiError>();
        ASSERT_NE(ae, nullptr) << err.text();
        EXPECT_EQ(ae->Status, c.status);
        EXPECT_EQ(ae->Code, c.code);
        // The backend's own "error" text is used when it is there and not empty. Otherwise the
        // message is the general sentence with the status number, as in the 503 HTML and the 404
        // code-only rows.
        EXPECT_EQ(ae->Message, c.text);
        EXPECT_EQ(err.text(), c.text);
        break;
      }
      case Decode:
        ASSERT_TRUE(err);
        // A reply that arrived but cannot be read must be neither an ApiError nor ErrUnreachable,
        // so callers can tell the three failures apart.
        EXPECT_EQ(err.as<ApiError>(), nullptr);
        EXPECT_FALSE(err.is(ErrUnreachable));
        break;
    }
  }
}

TEST(Client, UnreachableBackendGivesTheOneSentence) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // sin_port stays zero from the initialiser, so bind picks a free port and getsockname reads back
  // which one it was.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  auto closed = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  apitest::Server hang;
  // The last two rows need a server that accepts the request and withholds the reply, so that only
  // the time limit or the cancellation can end the call.
  hang.On("GET", "/api/me", Reply{.Status = 200, .Body = "", .ContentType = "", .Hang = true});

  struct Case {
    const char* name;
    std::string base;
    core::Duration limit;
    core::Duration cancelAfter;  // zero: never cancelled
  } cases[] = {
      {"connection refused", closed, kRequestTimeout, {}},
      {"overall limit", hang.URL(), std::chrono::milliseconds(200), {}},
      {"caller cancels", hang.URL(), kRequestTimeout, std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(c.base, "box", c.limit);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    // Declared after ctx and cancel, so it is destroyed, and thereby joined, before the cancel
    // function its lambda holds by reference goes away.
    std::jthread canceller;
    if (c.cancelAfter.count() > 0) {
      canceller = std::jthread([&, d = c.cancelAfter] {
        std::this_thread::sleep_for(d);
        cancel();
      });
    }
    json out;
    auto err = client->call(ctx, "GET", "/api/me", "", nullptr, &out);
    // Refusal, timeout and the caller's own cancellation all end in the same error and the same
    // sentence.
    EXPECT_TRUE(err.is(ErrUnreachable)) << err.text();
    EXPECT_EQ(err.text(), "Нет связи с сервером Vorna. Проверьте интернет и попробуйте ещё раз.");
    // Assigning an empty jthread joins the old one, so the thread has finished with cancel before
    // the next line calls it. That last call also releases the context in the rows that had no
    // canceller.
    canceller = {};
    cancel();
  }
}

TEST(Client, ConcurrentCallsShareAPoolOfConnections) {
  apitest::Server srv;
  // Echoes the caller's Authorization header, so a reply handed to the wrong thread shows up as a
  // foreign token.
  srv.On("GET", "/api/me", apitest::Handler([](const apitest::Request& r) {
           return Reply{.Status = 200, .Body = json({{"auth", r.Header("authorization")}}).dump()};
         }));
  auto client = newClient(srv.URL());
  constexpr int kThreads = 6, kCalls = 25;
  std::atomic<int> bad{0};
  {
    // The vector lives in its own block because the jthread destructors join at its end; the
    // counters below are read only after every call is done.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, since the loop changes it while the threads run.
      ts.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          const std::string tok = "t" + std::to_string(t) + "-" + std::to_string(i);
          json out;
          auto err =
              client->call(core::Context::Background(), "GET", "/api/me", tok, nullptr, &out);
          // err is tested first: after a failed call out may still be null, and value() throws on
          // anything but an object.
          if (err || out.value("auth", "") != "Bearer " + tok) ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0) << "every caller gets its own reply";
  EXPECT_EQ(srv.Requests().size(), size_t{kThreads * kCalls});
  // Each thread has at most one call in flight, so 6 connections are enough for all 150 requests.
  EXPECT_LE(srv.Connections(), kThreads) << "connections are reused, not opened per call";
}

}  // namespace
}  // namespace vb::api
