/*
 * Drives the account backend through its HTTP routes, on an in-memory SQLite store, a mailer that
 * keeps its letters and a clock that moves when a test adds seconds. Backend builds a request, the
 * router hands it to the service, and the answer comes back as a status and parsed JSON. Codes are
 * read out of the kept letters and fed to the next call, so a test registers, confirms with the
 * mailed code and then uses the bearer token. Two tests also block the only thread of a hashing
 * pool on a condition variable, to reach a known queue state before they check it.
 */
#include "internal/backend/service.h"

#include "internal/core/base64.h"

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace vb::backend {
namespace {

using json = nlohmann::json;

class FakeMailer : public Mailer {
 public:
  // The lock lets a request on another thread send a letter while LastCode searches. Tests that
  // read sent directly bypass it, so they may do so only while no request is running. The empty
  // Error means the letter went out.
  core::Error Send(const Letter& l) override {
    std::lock_guard lk(mu);
    sent.push_back(l);
    return {};
  }
  // The code of the latest letter to `to`.
  std::string LastCode(const std::string& to) {
    std::lock_guard lk(mu);
    // Newest first, so after a resend the fresh code is found before the one it replaced.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      std::smatch m;
      // A letter counts only if its body has a colon, a space and six digits. One to the same
      // address without them is passed over, and the search goes on to older letters.
      if (it->To == to && std::regex_search(it->Body, m, std::regex(": (\\d{6})"))) return m[1];
    }
    // No match gives an empty string, which a caller sees as a code of length 0.
    return "";
  }
  std::mutex mu;
  std::vector<Letter> sent;
};

struct Reply {
  int status;
  json body;
};

// A backend on an in-memory store with a clock the test moves.
class Backend {
 public:
  // A limit of 0 devices means no limit. With tickets false and no real issuer the service gets an
  // empty one, and the ticket route then answers 503. The hashing pool is only borrowed, so
  // declare it before the Backend that uses it.
  explicit Backend(int devices = 1, bool tickets = true, TicketIssuer real = nullptr,
                   HashPool* hashing = nullptr)
      : routes_(0) {
    // Each Backend opens a private database, so loops that build one per case start without
    // accounts or spent limits.
    store = std::move(*OpenSqliteStore(":memory:"));
    ServiceOptions o;
    o.Devices = devices;
    o.Cost = HashCost::Min;
    // The service reads now through this, so a test's time jump is seen by the next request. The
    // captured pointer stays good because the mutex inside FakeMailer keeps a Backend from being
    // moved or copied.
    o.Now = [this] { return now; };
    o.Hashing = hashing;
    TicketIssuer issuer;
    if (tickets)
      issuer = [this](uint64_t user, int64_t issued, int64_t expires) {
        // Keeps the user and both times, so a test can check the lifetime asked for without
        // opening a ticket.
        lastTicket = {user, issued, expires};
        IssuedTicket t;
        // Fixed bytes make the reply predictable: 1, 2, 3 is "AQID" in base64, which the ticket
        // test compares with.
        t.Ticket = {1, 2, 3};
        t.Key.fill(7);
        return core::Result<IssuedTicket>(t);
      };
    // A real issuer replaces the fake one, and it does so even when tickets is false.
    if (real) issuer = real;
    svc_ = std::make_unique<Service>(o, *store, mail, routes_, issuer, core::Logger());
    svc_->Register(router_);
  }

  // Runs the request on the calling thread, with no socket. It reads ip and gone and rewrites
  // lastHeaders without a lock, so one thread at a time may use it; a second thread has to build
  // its own Request and go through Serve.
  Reply Call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token = "", const std::string& computer = "pc1", bool app = true) {
    Request r;
    r.Method = method;
    r.Path = path;
    r.Body = body;
    r.ClientIP = ip;
    r.ClientGone = gone;
    // An empty token sends no header at all, so these calls test a missing login, not an empty
    // one.
    if (!token.empty()) r.Headers["authorization"] = "Bearer " + token;
    // The app flag changes nothing but this header, and it decides whether a sign-in counts as the
    // program or as a browser.
    r.Headers["user-agent"] = app ? "VornaBoost/0.6.10" : "Mozilla/5.0";
    r.Headers["x-vorna-device"] = computer;
    Response resp = router_.Serve(r);
    // Cleared on each call, so a header left from an earlier reply cannot satisfy a check on this
    // one.
    lastHeaders.clear();
    for (auto& [k, v] : resp.Headers) lastHeaders[k] = v;
    // With exceptions off, a body that is not JSON parses to a discarded value, and the status can
    // still be compared.
    return Reply{resp.Status, json::parse(resp.Body, nullptr, false)};
  }
  Reply Post(const std::string& path, const json& body, const std::string& token = "",
             const std::string& computer = "pc1", bool app = true) {
    return Call("POST", path, body.dump(), token, computer, app);
  }

  // Registers and confirms an account; returns its token.
  std::string SignUp(const std::string& email, const std::string& computer = "pc1") {
    // The session starts at the verify call, so only that one carries the computer name. EXPECT is
    // used because ASSERT returns void and cannot stand in a function that returns a token; on
    // failure the token is empty.
    auto r = Post("/api/auth/register", {{"email", email}, {"password", "secret-pass"}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v =
        Post("/api/auth/verify", {{"email", email}, {"code", mail.LastCode(email)}}, "", computer);
    EXPECT_EQ(v.status, 200) << v.body;
    return v.body.value("token", "");
  }
  // Uses the password SignUp sets. Each call starts one more session, which under a device limit
  // can sign out an earlier one.
  std::string Login(const std::string& email, const std::string& computer, bool app = true) {
    auto r =
        Post("/api/auth/login", {{"email", email}, {"password", "secret-pass"}}, "", computer, app);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body.value("token", "");
  }

  // Touches none of the helper's own fields, which is why a second thread can use it while the
  // main one is in Post.
  Response Serve(const Request& r) { return router_.Serve(r); }

  // Unix seconds; this start is 2027-01-15T08:00:00Z, the value the tests expect in createdAt.
  int64_t now = 1'800'000'000;
  std::map<std::string, std::string> lastHeaders;
  std::string ip = "10.0.0.1";  // the caller's address
  std::function<bool()> gone;   // the caller's ClientGone
  FakeMailer mail;
  std::unique_ptr<Store> store;
  // User id, then issue time, then expiry, as the fake issuer received them.
  std::tuple<uint64_t, int64_t, int64_t> lastTicket{};

 private:
  RouteTable routes_;
  Router router_;
  // Declared last and so destroyed first, while the store, the mailer and the routes it was built
  // on still exist.
  std::unique_ptr<Service> svc_;
};

TEST(Service, RegisterVerifyLoginAndTheTokenWorks) {
  Backend b;
  auto r =
      b.Post("/api/auth/register", {{"email", " Ann@Example.RU "}, {"password", "secret-pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (json{{"status", "verify"}, {"email", "ann@example.ru"}}));
  ASSERT_EQ(b.mail.sent.size(), 1u);
  std::string code = b.mail.LastCode("ann@example.ru");
  ASSERT_EQ(code.size(), 6u);

  // Not confirmed yet: the right password answers "verify", not a token.
  auto early =
      b.Post("/api/auth/login", {{"email", "ann@example.ru"}, {"password", "secret-pass"}});
  EXPECT_EQ(early.body["status"], "verify");
  EXPECT_FALSE(early.body.contains("token"));

  // Picks a code that surely differs from the real one: 000000, or 000001 if the real code happens
  // to be 000000.
  std::string wrong = code == "000000" ? "000001" : "000000";
  auto bad = b.Post("/api/auth/verify", {{"email", "ann@example.ru"}, {"code", wrong}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["code"], "invalid_code");

  // The wrong try above must not have used up the code.
  auto ok = b.Post("/api/auth/verify", {{"email", "ANN@example.ru"}, {"code", code}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok");
  EXPECT_EQ(ok.body["user"]["email"], "ann@example.ru");
  std::string token = ok.body["token"];
  EXPECT_EQ(token.size(), 43u);
  // Only the hash is stored.
  EXPECT_TRUE(*b.store->SessionByTokenHash(Sha256Hex(token)));
  // The star unwraps the store's Result; what is judged is whether a session was found. The raw
  // token must find none.
  EXPECT_FALSE(*b.store->SessionByTokenHash(token));

  auto me = b.Call("GET", "/api/me", "", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["email"], "ann@example.ru");
  // The clock has not moved since the Backend was built, so the account's creation time is its
  // start value.
  EXPECT_EQ(me.body["user"]["createdAt"], "2027-01-15T08:00:00Z");

  // A taken address answers as a free one would (nothing to enumerate); its owner is told.
  auto again =
      b.Post("/api/auth/register", {{"email", "ann@example.ru"}, {"password", "x12345678"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, (json{{"status", "verify"}, {"email", "ann@example.ru"}}));
  // The newest letter is the notice to the owner, not another confirmation.
  EXPECT_EQ(b.mail.sent.back().Subject, "Попытка регистрации в Vorna Zever");
  EXPECT_EQ(
      b.Post("/api/auth/login", {{"email", "ann@example.ru"}, {"password", "x12345678"}}).status,
      401)
      << "the account keeps its password";

  EXPECT_EQ(b.Call("POST", "/api/auth/logout", "", token).status, 200);
  EXPECT_EQ(b.Call("GET", "/api/me", "", token).status, 401);
}

// SECURITY: a registration of an address that waits for confirmation must not change it: the
// code in the owner's letter confirms the owner's password, whoever registered in between or
// before, and a refused call changes nothing.
TEST(Service, AStrangersRegistrationNeverTakesOverAPendingOne) {
  struct Case {
    const char* name;
    bool strangerFirst;
  };
  // Both orders matter. In one the stranger's password is already pending when the owner
  // registers, in the other it arrives on top of the owner's.
  for (const Case& c : {Case{"stranger after the owner", false}, Case{"stranger first", true}}) {
    SCOPED_TRACE(c.name);
    Backend b;
    auto reg = [&](const char* pass) {
      return b.Post("/api/auth/register", {{"email", "own@b.ru"}, {"password", pass}});
    };
    if (c.strangerFirst) {
      ASSERT_EQ(reg("stranger-pass").status, 200);
    }
    ASSERT_EQ(reg("owner-pass").status, 200);
    // Read before the stranger's later calls, because LastCode returns the newest code and those
    // calls may add letters.
    std::string ownerCode = b.mail.LastCode("own@b.ru");
    if (!c.strangerFirst) {
      ASSERT_EQ(reg("stranger-pass").status, 200);
    }
    // The stranger keeps trying until the letter limit answers 429: still nothing changes.
    int refused = 0;
    // Adds 1 for each 429. The exact letter limit is not fixed here, only that six more tries run
    // into it.
    for (int i = 0; i < 6; ++i) refused += reg("stranger-pass").status == 429;
    EXPECT_GT(refused, 0);
    // The code saved earlier has to work after the refusals as well; the two logins that follow
    // show which password it brought in.
    auto ok = b.Post("/api/auth/verify", {{"email", "own@b.ru"}, {"code", ownerCode}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(b.Post("/api/auth/login", {{"email", "own@b.ru"}, {"password", "owner-pass"}}).status,
              200);
    EXPECT_EQ(
        b.Post("/api/auth/login", {{"email", "own@b.ru"}, {"password", "stranger-pass"}}).status,
        401);
  }
}

TEST(Service, CodesExpireAndAllowFiveWrongTries) {
  Backend b;
  b.Post("/api/auth/register", {{"email", "a@b.ru"}, {"password", "secret-pass"}});
  std::string code = b.mail.LastCode("a@b.ru");
  std::string wrong = code == "111111" ? "222222" : "111111";
  // Each of the five wrong tries still answers invalid_code. The limit shows only on the sixth
  // call, which is refused although its code is right.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(b.Post("/api/auth/verify", {{"email", "a@b.ru"}, {"code", wrong}}).body["code"],
              "invalid_code");
  auto spent = b.Post("/api/auth/verify", {{"email", "a@b.ru"}, {"code", code}});
  EXPECT_EQ(spent.status, 400);
  EXPECT_EQ(spent.body["code"], "code_attempts");

  // A resend gives a new code with its own tries, so the spent one does not block the account.
  ASSERT_EQ(b.Post("/api/auth/resend", {{"email", "a@b.ru"}, {"purpose", "verify"}}).status, 200);
  code = b.mail.LastCode("a@b.ru");
  // A code lives for less than 600 seconds: at exactly 600 it is expired here, and at 599 after
  // the next resend it is accepted.
  b.now += 10 * 60;
  auto late = b.Post("/api/auth/verify", {{"email", "a@b.ru"}, {"code", code}});
  EXPECT_EQ(late.body["code"], "code_expired");
  b.Post("/api/auth/resend", {{"email", "a@b.ru"}, {"purpose", "verify"}});
  b.now += 10 * 60 - 1;
  EXPECT_EQ(
      b.Post("/api/auth/verify", {{"email", "a@b.ru"}, {"code", b.mail.LastCode("a@b.ru")}}).status,
      200);
}

TEST(Service, LoginFailuresLockTheAddressForTheWindow) {
  Backend b;
  b.SignUp("a@b.ru");
  // Ten failures 10 seconds apart span 90 seconds, so all of them fall in one window.
  for (int i = 0; i < 10; ++i) {
    auto r = b.Post("/api/auth/login", {{"email", "a@b.ru"}, {"password", "wrong-pass"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["code"], "invalid_credentials");
    b.now += 10;
  }
  // Even the right password is refused, so a locked address gives a guesser no hint.
  auto locked = b.Post("/api/auth/login", {{"email", "a@b.ru"}, {"password", "secret-pass"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body["code"], "too_many_attempts");
  EXPECT_NE(locked.body["error"].get<std::string>().find("мин"), std::string::npos);
  // Another address is not locked by these failures.
  b.SignUp("c@d.ru");
  // These calls share the client IP with the ten failures, which are still below the per-IP limit
  // of 30 that the next test reaches.
  EXPECT_EQ(b.Post("/api/auth/login", {{"email", "c@d.ru"}, {"password", "secret-pass"}}).status,
            200);
  // The last wrong password came at second 90 and the clock now stands at 1000, so 910 seconds
  // have passed and the 900-second window is over.
  b.now += 15 * 60;
  EXPECT_EQ(b.Post("/api/auth/login", {{"email", "a@b.ru"}, {"password", "secret-pass"}}).status,
            200);
}

// Failed sign-ins count per address and per client IP: a stranger's guesses lock out the
// stranger, not the owner signing in from elsewhere; guesses spread over IPs still stop at the
// address's own limit, and one IP spraying many addresses stops at its limit.
TEST(Service, GuessesAreLimitedPerAddressAndPerClientIP) {
  Backend b;
  b.SignUp("a@b.ru");
  // Leaves b.ip set to the last address used; each call sets its own.
  auto login = [&](const std::string& email, const char* pass, const std::string& ip) {
    b.ip = ip;
    return b.Post("/api/auth/login", {{"email", email}, {"password", pass}}).status;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("a@b.ru", "wrong-pass", "198.51.100.7"), 401);
  // The pair of this address and this IP has reached ten failures, so the right password no longer
  // helps from here.
  EXPECT_EQ(login("a@b.ru", "secret-pass", "198.51.100.7"), 429);
  EXPECT_EQ(login("a@b.ru", "secret-pass", "203.0.113.5"), 200) << "the owner is not locked out";

  // Spread over many IPs: the address's own limit (100) holds.
  int refused = 0;
  // Each try uses a new IP, so only the address's own counter can stop it. With a limit of 100, at
  // least 20 of the 120 are refused even if the ten earlier failures no longer count, and the
  // check asks for 10.
  for (int i = 0; i < 120; ++i)
    refused += login("a@b.ru", "wrong-pass", "192.0.2." + std::to_string(i)) == 429;
  EXPECT_GE(refused, 10);
  // Once the address's own limit is reached, a new IP with the right password is refused too.
  EXPECT_EQ(login("a@b.ru", "secret-pass", "203.0.113.9"), 429);

  // One IP over many addresses: its limit (30) holds.
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(login("u" + std::to_string(i) + "@b.ru", "wrong-pass", "198.51.100.9"), 401);
  // The thirty addresses failed once each, so only the IP's counter is full, and an address not
  // tried before is refused as well.
  EXPECT_EQ(login("other@b.ru", "wrong-pass", "198.51.100.9"), 429);
}

// Hashing has its own bounded pool: when it is full a sign-in is refused at once with 503 and
// Retry-After instead of holding a server worker, and a waiting sign-in whose client has gone
// is dropped unhashed.
TEST(Service, PasswordHashingIsBoundedAndSkipsGoneClients) {
  // One thread and one waiting place, so one running job and one queued call fill it.
  HashPool pool(1, 1);
  Backend b(1, true, nullptr, &pool);
  // Has to come before the pool is held, because registering hashes a password in the same pool.
  b.SignUp("a@b.ru");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> holding{false};
  // One long hash holds the pool's only thread.
  std::jthread hog([&] {
    (void)pool.Run<bool>([&] {
      // Set from inside the job, so the loop below ends only when the pool's thread is really
      // busy, not when the job is merely queued.
      holding = true;
      std::unique_lock lk(mu);
      // The predicate covers spurious wake-ups and a release that comes before the wait begins.
      cv.wait(lk, [&] { return release; });
      return true;
    });
  });
  while (!holding) std::this_thread::yield();
  // Taken while the hog is still running. The job is counted once it has run, so the final check
  // expects this value plus one.
  size_t ran = pool.Ran();
  // The queue's one place: a client that hangs up while it waits.
  std::atomic<int> goneStatus{0};
  // Builds its own Request and calls Serve, because the main thread uses Post, and with it the
  // shared fields, at the same time.
  std::jthread waiter([&] {
    Request r;
    r.Method = "POST";
    r.Path = "/api/auth/login";
    r.Body = R"({"email":"a@b.ru","password":"secret-pass"})";
    r.ClientIP = "10.0.0.2";
    // Gone from the start, yet the call still takes the waiting place; what must be skipped is the
    // hash.
    r.ClientGone = [] { return true; };
    goneStatus = b.Serve(r).Status;
  });
  // Without this wait the main thread's login could take the free place itself and block, with
  // nobody left to release the hog.
  ASSERT_TRUE(testutil::Eventually([&] { return pool.Waiting() == 1; }));
  auto full = b.Post("/api/auth/login", {{"email", "a@b.ru"}, {"password", "secret-pass"}});
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body["code"], "busy");
  EXPECT_EQ(b.lastHeaders["Retry-After"], "2");
  {
    // Changed under mu, so the hog cannot miss it between testing the predicate and going to
    // sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(goneStatus, 503);
  EXPECT_EQ(pool.Ran(), ran + 1) << "only the hog ran; the gone client's hash was skipped";
  // The pool takes work again after being full.
  EXPECT_EQ(b.Post("/api/auth/login", {{"email", "a@b.ru"}, {"password", "secret-pass"}}).status,
            200);
}

TEST(Service, DevicePolicy) {
  struct Case {
    const char* name;
    int devices;
    std::vector<std::string> computers;  // program sign-ins in order
    std::vector<bool> stillValid;        // per sign-in, after all of them
  };
  // With a limit of 2, pcC takes one place and pcB, the newest of the others, keeps the second, so
  // pcA is signed out. Signing in twice from one computer takes one place.
  const Case cases[] = {
      {"one device: the newest computer wins", 1, {"pcA", "pcB"}, {false, true}},
      {"same computer twice stays", 1, {"pcA", "pcA"}, {true, true}},
      {"two devices: the oldest computer goes", 2, {"pcA", "pcB", "pcC"}, {false, true, true}},
      {"no limit", 0, {"pcA", "pcB", "pcC"}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend b(c.devices);
    // This also opens a session on the first computer, so the first login below adds no new
    // computer to the count.
    b.SignUp("a@b.ru", c.computers[0]);
    std::vector<std::string> tokens;
    for (auto& pc : c.computers) {
      tokens.push_back(b.Login("a@b.ru", pc));
      b.now += 1;
    }
    // Signed in last: if browsers were counted, it would push a computer out and the checks below
    // would fail.
    std::string browser = b.Login("a@b.ru", "", false);
    for (size_t i = 0; i < tokens.size(); ++i) {
      auto r = b.Call("POST", "/api/ticket", "", tokens[i]);
      if (c.stillValid[i]) {
        EXPECT_EQ(r.status, 200) << i;
      } else {
        EXPECT_EQ(r.status, 401) << i;
        EXPECT_EQ(r.body["code"], "other_device");
        // The message names the computer that took the place. In these cases each loser is pushed
        // out by the last sign-in, hence back().
        EXPECT_NE(r.body["error"].get<std::string>().find(c.computers.back()), std::string::npos)
            << r.body;
      }
    }
    EXPECT_EQ(b.Call("GET", "/api/me", "", browser).status, 200) << "browsers are not counted";
  }
}

TEST(Service, ResetAndPasswordChangeSignOthersOut) {
  // No device limit, so the second login does not sign out the first and only the password change
  // can.
  Backend b(0);
  std::string t1 = b.SignUp("a@b.ru", "pcA");
  std::string t2 = b.Login("a@b.ru", "pcB");

  auto wrong =
      b.Post("/api/account/password", {{"current", "nope-nope"}, {"new", "new-secret"}}, t2);
  EXPECT_EQ(wrong.status, 403) << "a wrong password must not read as a lost login";
  ASSERT_EQ(b.Post("/api/account/password", {{"current", "secret-pass"}, {"new", "new-secret"}}, t2)
                .status,
            200);
  // Changing the password ends the other sessions and keeps the one that asked for it.
  EXPECT_EQ(b.Call("GET", "/api/me", "", t1).status, 401);
  EXPECT_EQ(b.Call("GET", "/api/me", "", t2).status, 200);

  ASSERT_EQ(b.Post("/api/auth/forgot", {{"email", "a@b.ru"}}).status, 200);
  std::string code = b.mail.LastCode("a@b.ru");
  auto weak =
      b.Post("/api/auth/reset", {{"email", "a@b.ru"}, {"code", code}, {"password", "short"}});
  // A rejected password must not use up the code, since the next call sends the same one.
  EXPECT_EQ(weak.body["code"], "weak_password");
  auto r =
      b.Post("/api/auth/reset", {{"email", "a@b.ru"}, {"code", code}, {"password", "third-pass"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["status"], "ok");
  // Unlike a change, a reset ends every earlier session, t2 included, and hands out a new token.
  EXPECT_EQ(b.Call("GET", "/api/me", "", t2).status, 401);
  EXPECT_EQ(b.Call("GET", "/api/me", "", r.body["token"]).status, 200);
  // Unknown addresses get the same quiet answer and no letter.
  size_t letters = b.mail.sent.size();
  EXPECT_EQ(b.Post("/api/auth/forgot", {{"email", "nobody@b.ru"}}).status, 200);
  EXPECT_EQ(b.mail.sent.size(), letters);
}

TEST(Service, EmailChangeNeedsTheCodeFromTheNewAddress) {
  Backend b;
  std::string t = b.SignUp("a@b.ru");
  b.SignUp("taken@b.ru", "pc1");
  t = b.Login("a@b.ru", "pc1");
  // A signed-in caller is told that the address is taken, while registration hides it.
  EXPECT_EQ(b.Post("/api/account/email", {{"email", "taken@b.ru"}, {"password", "secret-pass"}}, t)
                .status,
            409);
  ASSERT_EQ(
      b.Post("/api/account/email", {{"email", "New@b.ru"}, {"password", "secret-pass"}}, t).status,
      200);
  std::string code = b.mail.LastCode("new@b.ru");
  ASSERT_FALSE(code.empty());
  // Only the code is sent: the new address is the one remembered from the request before.
  auto r = b.Post("/api/account/email/confirm", {{"code", code}}, t);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (json{{"user", {{"email", "new@b.ru"}}}}));
  // The same token goes on working and now shows the new address.
  EXPECT_EQ(b.Call("GET", "/api/me", "", t).body["user"]["email"], "new@b.ru");
}

// Sessions: a sliding lifetime of 30 days from the last use; an e-mail change signs the other
// devices out; a device name is cut between characters, so the device list always answers.
TEST(Service, SessionsExpireWhenUnusedAndNamesStayText) {
  Backend b(0);
  std::string t = b.SignUp("a@b.ru", "pcA");
  b.now += 29 * 24 * 3600;
  ASSERT_EQ(b.Call("GET", "/api/me", "", t).status, 200) << "used within the lifetime";
  // Now 58 days after the sign-up, past 30, so this passes only because the call above renewed the
  // last use.
  b.now += 29 * 24 * 3600;
  ASSERT_EQ(b.Call("GET", "/api/me", "", t).status, 200) << "the lifetime slides with use";
  // One second over the limit; authenticate compares with greater-than, so exactly 30 days would
  // still pass.
  b.now += 30 * 24 * 3600 + 1;
  auto gone = b.Call("GET", "/api/me", "", t);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body["code"], "session_expired");

  // The name is 255 + 2 = 257 bytes, as "ж" takes two. The whole letter is dropped, leaving 255
  // bytes.
  std::string name = std::string(255, 'a') + "ж";  // the cut at 256 bytes falls inside "ж"
  std::string mine = b.Login("a@b.ru", name);
  // The two leading bytes can never occur in UTF-8; they are removed and the rest of the name
  // stays.
  b.Login("a@b.ru", "\xff\xfeпк");
  auto d = b.Call("GET", "/api/account/devices", "", mine);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body["devices"][0]["computer"], std::string(255, 'a'));
  EXPECT_EQ(d.body["devices"][1]["computer"], "пк");

  ASSERT_EQ(b.Post("/api/account/email", {{"email", "new@b.ru"}, {"password", "secret-pass"}}, mine)
                .status,
            200);
  // Signs in with the old address while the change is pending. The confirmation, not the request,
  // is what ends this session.
  std::string other = b.Login("a@b.ru", "pcB");
  ASSERT_EQ(
      b.Post("/api/account/email/confirm", {{"code", b.mail.LastCode("new@b.ru")}}, mine).status,
      200);
  EXPECT_EQ(b.Call("GET", "/api/me", "", mine).status, 200);
  auto out = b.Call("GET", "/api/me", "", other);
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body["code"], "email_changed");
}

TEST(Service, TicketsDevicesAndActivity) {
  Backend b(0);
  std::string t = b.SignUp("a@b.ru", "pcA");
  std::string other = b.Login("a@b.ru", "", false);
  auto tk = b.Call("POST", "/api/ticket", "", t);
  ASSERT_EQ(tk.status, 200) << tk.body;
  EXPECT_EQ(tk.body["ticket"], "AQID");
  EXPECT_EQ(tk.body["key"].get<std::string>().size(), 44u);
  // Six hours after the 08:00 start of the clock.
  EXPECT_EQ(tk.body["expires"], "2027-01-15T14:00:00Z");
  EXPECT_EQ(std::get<2>(b.lastTicket) - std::get<1>(b.lastTicket), 6 * 3600);

  ASSERT_EQ(b.Post("/api/activity",
                   {{"game", "cs2"},
                    {"gameName", "Counter-Strike 2"},
                    {"running", true},
                    {"apps", json::array()}},
                   t)
                .status,
            200);
  auto d = b.Call("GET", "/api/account/devices", "", t);
  ASSERT_EQ(d.status, 200);
  ASSERT_EQ(d.body["devices"].size(), 2u);
  const json& app = d.body["devices"][0];
  EXPECT_EQ(app["computer"], "pcA");
  EXPECT_TRUE(app["current"]);
  EXPECT_TRUE(app["app"]);
  EXPECT_EQ(app["state"], "playing");
  // The report carries both names, and the display name wins over the short id.
  EXPECT_EQ(app["game"], "Counter-Strike 2");
  // Slots number program sessions only; a browser gets 0.
  EXPECT_EQ(app["slot"], 1);
  EXPECT_FALSE(d.body["devices"][1]["current"]);
  EXPECT_FALSE(d.body["devices"][1]["app"]);
  b.now += 300;
  EXPECT_EQ(b.Call("GET", "/api/account/devices", "", t).body["devices"][0]["game"], "")
      << "a stale report no longer counts";

  ASSERT_EQ(b.Call("POST", "/api/account/logout-others", "", t).status, 200);
  auto gone = b.Call("GET", "/api/me", "", other);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body["code"], "logged_out");

  // Without an issuer the rest of the service works, and only the ticket route answers 503.
  Backend off(1, false);
  std::string t2 = off.SignUp("a@b.ru");
  EXPECT_EQ(off.Call("POST", "/api/ticket", "", t2).status, 503);
}

TEST(Service, SealedTicketsOpenOnlyWhereTheSecretIs) {
  ticket::Secret ours{}, theirs{};
  ours.fill(0x11);
  theirs.fill(0x22);
  // One ring both seals, through the issuer, and opens below, so the test can look inside what the
  // route returned.
  auto ring = std::make_shared<const ticket::Keyring>(*ticket::Keyring::New({ours}));
  Backend b(1, true, KeyringIssuer(ring));
  std::string t = b.SignUp("a@b.ru");
  auto r1 = b.Call("POST", "/api/ticket", "", t);
  auto r2 = b.Call("POST", "/api/ticket", "", t);
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto sealed = core::Unbase64(r1.body["ticket"].get<std::string>());
  auto key = core::Unbase64(r1.body["key"].get<std::string>());
  ASSERT_TRUE(sealed && key);
  ASSERT_EQ(key->size(), 32u);
  EXPECT_NE(r1.body["key"], r2.body["key"]) << "every ticket gets its own key";

  // Tickets are stamped with the test clock, so they must be opened against it and not against the
  // real time.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(b.now));
  auto opened = ring->Open(*sealed, now);
  ASSERT_TRUE(opened) << opened.error().text();
  auto u = *b.store->UserByEmail("a@b.ru");
  EXPECT_EQ(opened->UserID, static_cast<uint64_t>(u->ID));
  EXPECT_TRUE(std::equal(key->begin(), key->end(), opened->Key.begin()));
  EXPECT_EQ(opened->Expires - opened->Issued, std::chrono::hours(6));

  auto other = *ticket::Keyring::New({theirs});
  EXPECT_TRUE(other.Open(*sealed, now).error().is(ticket::ErrRefused));
  // At exactly six hours the ticket is already refused: the expiry moment itself is outside its
  // life.
  EXPECT_TRUE(ring->Open(*sealed, now + std::chrono::hours(6)).error().is(ticket::ErrRefused));
  auto tampered = *sealed;
  // One flipped bit is enough for refusal, with the same error as a foreign secret or an expired
  // ticket.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_TRUE(ring->Open(tampered, now).error().is(ticket::ErrRefused));
}

TEST(Service, MalformedRequestsAreRefusedWithReasons) {
  Backend b;
  std::string t = b.SignUp("a@b.ru");
  struct Case {
    std::string path, body;
    bool token;
    int status;
    std::string code;
  };
  // Each row must fail for its own reason. A login without a password answers like a wrong one,
  // and an address needs a dot in its domain, so "a@b" is refused.
  const Case cases[] = {
      {"/api/auth/register", "not json", false, 400, "bad_request"},
      {"/api/auth/register", "[1,2]", false, 400, "bad_request"},
      {"/api/auth/register", R"({"email": 5, "password": "secret-pass"})", false, 400,
       "bad_request"},
      {"/api/auth/register", R"({"email": "no-at-sign", "password": "secret-pass"})", false, 400,
       "invalid_email"},
      {"/api/auth/register", R"({"email": "a@b", "password": "secret-pass"})", false, 400,
       "invalid_email"},
      {"/api/auth/register", R"({"email": "x@y.ru", "password": "short"})", false, 400,
       "weak_password"},
      {"/api/auth/login", R"({"email": "a@b.ru"})", false, 401, "invalid_credentials"},
      {"/api/auth/resend", R"({"email": "a@b.ru", "purpose": "spam"})", false, 400, "bad_request"},
      {"/api/auth/verify", R"({"email": "a@b.ru", "code": {}})", false, 400, "bad_request"},
      {"/api/activity", R"({"game": "cs2", "running": "yes"})", true, 400, "bad_request"},
      {"/api/activity", R"({"apps": [1]})", true, 400, "bad_request"},
      {"/api/ticket", "", false, 401, "unauthorized"},
      {"/api/nothing", "", false, 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = b.Call("POST", c.path, c.body, c.token ? t : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["code"], c.code);
    EXPECT_FALSE(r.body.value("error", "").empty());
  }
  // A known path with the wrong method is 405, while the unknown path in the table is 404.
  EXPECT_EQ(b.Call("GET", "/api/auth/login", "").status, 405);
  EXPECT_EQ(b.Call("GET", "/api/me", "", "made-up-token").status, 401);
}

TEST(Service, DisabledAccountsAreShutOut) {
  Backend b;
  std::string t = b.SignUp("a@b.ru");
  auto u = *b.store->UserByEmail("a@b.ru");
  // The store returns an Error that is false on success, so ASSERT_FALSE means the account was
  // disabled.
  ASSERT_FALSE(b.store->SetDisabled((*u).ID, true));
  // The session itself is not revoked; authenticate checks the flag on each request, so an old
  // token stops working at once.
  EXPECT_EQ(b.Call("POST", "/api/ticket", "", t).body["code"], "account_disabled");
  EXPECT_EQ(b.Post("/api/auth/login", {{"email", "a@b.ru"}, {"password", "secret-pass"}}).status,
            403);
}

// Stopping the pool while a hash runs leaves that caller waiting for its result: the job writes
// into the caller's frame, so answering "busy" early would let it write into a frame that is gone.
TEST(HashPool, StoppingWaitsForTheRunningJobAndRefusesTheWaitingOne) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> holding{false};
  // Held by pointer so that another thread can run the destructor while calls are inside it.
  auto pool = std::make_unique<HashPool>(1, 1);
  // The two results start as the opposite of what is expected, a failure here and a success for
  // the waiting call, so a result nobody wrote fails the checks at the end.
  core::Result<int> runningGot = core::Fail(core::Error::New("не запущено"));
  core::Result<int> waitingGot = 0;
  std::jthread running([&] {
    runningGot = pool->Run<int>([&] {
      holding = true;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      return 7;
    });
  });
  while (!holding) std::this_thread::yield();
  std::jthread waiting([&] { waitingGot = pool->Run<int>([] { return 8; }); });
  // The second job must be queued before the pool stops, or it would not be the waiting call under
  // test.
  ASSERT_TRUE(testutil::Eventually([&] { return pool->Waiting() == 1; }));
  // The destructor blocks until the running job ends, and this thread is the one that releases
  // that job, so stopping has to happen elsewhere.
  std::jthread stopping([&] { pool.reset(); });
  // The waiting call is refused at once; the running one still waits for its job.
  waiting.join();
  ASSERT_FALSE(waitingGot);
  EXPECT_TRUE(waitingGot.error().is(ErrHashBusy));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Both threads are joined before runningGot is read, so its write is finished and the 7 has
  // passed through a pool already being stopped.
  running.join();
  stopping.join();
  ASSERT_TRUE(runningGot);
  EXPECT_EQ(*runningGot, 7);
}

}  // namespace
}  // namespace vb::backend
