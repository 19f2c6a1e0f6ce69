/*
 * Plays the browser against WaitCode over real loopback sockets. WaitCode hands the start address
 * to the open callback while its server is already listening, so the requests made inside that
 * callback are answered there and then. follow reads state, challenge and via out of the start
 * page's redirect, and the callback is then requested on the same port with that state. What the
 * pretend browser saw is compared with the returned code and verifier, or with the error.
 */
#include "internal/browserlogin/browserlogin.h"
#include "internal/testutil/testutil.h"

#include "internal/core/pkce.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace vb::browserlogin {
namespace {

// The redirect pattern in follow spells this host out again with its dots escaped, so the two must
// change together.
constexpr const char* kBase = "https://api.vorna.example";

// The sign-in address, as the start page hands it to the browser.
struct Link {
  // The defaults mean "not seen": status stays 0 without a readable status line, and the strings
  // stay empty unless the answer held the expected redirect.
  uint16_t port = 0;
  std::string state, challenge, via;
  int status = 0;  // the start page's answer
};

uint16_t portOf(const std::string& startURL) {
  std::smatch m;
  if (!std::regex_match(startURL, m, std::regex("http://127\\.0\\.0\\.1:(\\d+)/start"))) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

// What the browser does with the address the program opened: asks the start page.
Link follow(const std::string& startURL) {
  Link l;
  l.port = portOf(startURL);
  int fd = testutil::DialLoopback(l.port);
  if (fd < 0) return l;
  const std::string req =
      "GET /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) + "\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string answer = testutil::ReadAll(fd);
  ::close(fd);
  std::smatch m;
  if (std::regex_search(answer, m, std::regex("^HTTP/1\\.1 (\\d+)"))) l.status = std::stoi(m[1]);
  // The line breaks at both ends pin the match to one whole header line: an extra parameter,
  // another order or another port leaves the three strings empty even if the status is 302.
  if (std::regex_search(answer, m,
                        std::regex("\r\nLocation: https://api\\.vorna\\.example/app-login\\?port=" +
                                   std::to_string(l.port) +
                                   "&state=([A-Za-z0-9_-]+)&challenge=([A-Za-z0-9_-]+)"
                                   "&via=([a-z]+)\r\n"))) {
    l.state = m[1];
    l.challenge = m[2];
    l.via = m[3];
  }
  return l;
}

TEST(WaitCode, BadCallbacksGet400AndTheFirstGoodCodeWins) {
  std::vector<std::pair<std::string, testutil::HTTPAnswer>> answers;
  Link link, again;
  std::string opened;
  auto got = WaitCode(core::Context::Background(), kBase, "twitch", [&](const std::string& url) {
    opened = url;
    link = follow(url);
    again = follow(url);
    // The order of this list matters: the checks below expect the first eight targets to be
    // refused and the last two to be accepted. A repeated state whose first value is wrong counts
    // as refused, although its second is right.
    const std::string s = link.state;
    // The browser arrives while we are still in open(): the server already listens.
    for (std::string t : std::vector<std::string>{
             "/callback",
             "/callback?code=abc",
             "/callback?state=wrong&code=abc",
             "/callback?state=" + s + "&code=",
             "/callback?state=" + s,
             "/callback?state=wrong&state=" + s + "&code=abc",
             "/callbackx?state=" + s + "&code=abc",
             "/other?state=" + s + "&code=abc",
             "/callback?state=" + s + "&code=first%2Bcode&code=ignored",
             "/callback?state=" + s + "&code=second",
         }) {
      // Each answer is in before the next request goes out, so "first" and "second" arrive in list
      // order.
      answers.emplace_back(t, testutil::LoopbackGet(link.port, t));
    }
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Code, "first+code") << "the first accepted code, its first value, unescaped";
  // What a browser's command line shows holds no secret of the sign-in.
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(link.port) + "/start");
  EXPECT_EQ(link.status, 302);
  EXPECT_EQ(link.state.size(), 32u);
  EXPECT_EQ(link.via, "twitch");
  EXPECT_EQ(again.status, 400) << "the start page sends one browser on, once";
  EXPECT_EQ(again.state, "");
  // The code is worth something only with the verifier whose hash the backend was given.
  EXPECT_EQ(got->Verifier.size(), 43u);
  EXPECT_EQ(core::S256Challenge(got->Verifier), link.challenge);
  // Guards the split by index below: a target added or removed must move the 8 as well.
  ASSERT_EQ(answers.size(), 10u);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].first);
    const auto& a = answers[i].second;
    if (i < 8) {
      EXPECT_EQ(a.Status, 400);
      EXPECT_EQ(a.Body, "Неверная ссылка входа.");
    } else {
      EXPECT_EQ(a.Status, 200) << "a later code is dropped but still gets the page";
      EXPECT_EQ(a.ContentType, "text/html; charset=utf-8");
      EXPECT_NE(a.Body.find("Готово!"), std::string::npos);
      EXPECT_NE(a.Body.find("Vorna Zever — вход выполнен"), std::string::npos);
      EXPECT_NE(
          a.Body.find("Вы вошли в Vorna Zever. Вернитесь в программу — эту вкладку можно закрыть."),
          std::string::npos);
    }
  }
  EXPECT_EQ(testutil::DialLoopback(link.port), -1)
      << "the local port is closed once the code is taken";
}

TEST(WaitCode, EachWaitHasItsOwnStateAndVerifier) {
  Link first, second;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before either wait begins: open still runs and the start page still answers, and no
  // callback is needed to end the wait.
  cancel();
  (void)WaitCode(ctx, kBase, "twitch", [&](const std::string& u) { first = follow(u); });
  (void)WaitCode(ctx, kBase, "twitch", [&](const std::string& u) { second = follow(u); });
  // Without this check a failed first follow would leave an empty state, which differs from a good
  // second one and would pass unnoticed.
  ASSERT_EQ(first.state.size(), 32u);
  EXPECT_NE(first.state, second.state);
  // A SHA-256 hash has 256 bits; at 6 bits a character, unpadded, that makes 43 characters.
  ASSERT_EQ(first.challenge.size(), 43u);
  EXPECT_NE(first.challenge, second.challenge);
}

// Another local user knows the port (it is on the browser's command line) and tries the start
// page and the callback; a browser that comes too late finds the start page gone.
TEST(WaitCode, OnlyThisUsersBrowserIsAnsweredAndTheStartPageIsShortLived) {
  // Atomic because the callback flips it on one thread while the server asks TrustPeer on another.
  std::atomic<bool> trustNobody{true};
  std::vector<uint32_t> seen;
  std::mutex seenMu;
  Options o;
  o.TrustPeer = [&](uint32_t uid) {
    std::lock_guard lk(seenMu);
    seen.push_back(uid);
    return !trustNobody.load();
  };
  Link refused, later;
  testutil::HTTPAnswer planted;
  auto got = WaitCode(
      core::Context::Background(), kBase, "twitch",
      [&](const std::string& u) {
        refused = follow(u);
        // The state is wrong too, yet 403 is expected rather than 400: the peer is judged before
        // the query.
        planted = testutil::LoopbackGet(portOf(u), "/callback?state=x&code=planted");
        trustNobody = false;
        // Same process and same user as the refused try; only TrustPeer's verdict has changed.
        later = follow(u);
        (void)testutil::LoopbackGet(later.port, "/callback?state=" + later.state + "&code=mine");
      },
      o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Code, "mine");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.state, "") << "an untrusted peer learns nothing";
  EXPECT_EQ(planted.Status, 403);
  EXPECT_EQ(later.status, 302) << "the start page was still unused";
  {
    std::lock_guard lk(seenMu);
    ASSERT_FALSE(seen.empty());
    for (uint32_t uid : seen) EXPECT_EQ(uid, ::getuid()) << "the kernel named the test's user";
  }

  o.TrustPeer = nullptr;
  o.StartTimeout = 0s;
  // Not a structured binding: the lambda below calls the cancel function.
  auto made = core::Context::WithCancel(core::Context::Background());
  core::CancelFunc cancel = made.second;
  Link late;
  (void)WaitCode(
      made.first, kBase, "twitch",
      [&](const std::string& u) {
        late = follow(u);
        // No code will ever come in this round, so the wait has to be ended by hand.
        cancel();
      },
      o);
  // 400 and not 403: with TrustPeer empty this user is accepted, and it is the zero StartTimeout
  // that closes the page.
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.state, "");
}

// The default rule, with a real second user: a connection that user owns is refused.
TEST(WaitCode, RefusesAnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const uid_t other = 65534;
  ASSERT_NE(other, ::getuid());
  Link mine;
  // Stays -1 if the child reported nothing, becomes 0 if one of its steps failed, and otherwise
  // holds the HTTP status.
  int otherStatus = -1;
  auto got = WaitCode(core::Context::Background(), kBase, "twitch", [&](const std::string& u) {
    int pfd[2];
    ASSERT_EQ(::pipe(pfd), 0);
    const uint16_t port = portOf(u);
    // Built before the fork, because allocating in the child could block on a heap lock that
    // another thread held at that moment.
    const std::string req = "GET /start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only plain system calls here: the parent has threads.
      ::close(pfd[0]);
      int st = 0;
      char head[13] = {};
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int fd = -1;
      // The group goes first, since setgid is no longer permitted once root is given up. The
      // socket is made after both, so it belongs to the second user.
      if (::setgid(other) == 0 && ::setuid(other) == 0 &&
          (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 &&
          ::recv(fd, head, 12, MSG_WAITALL) == 12) {
        // In "HTTP/1.1 403" the digits sit at 9 to 11: 4 * 100 + 0 * 10 + 3 = 403.
        st = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
      }
      (void)!::write(pfd[1], &st, sizeof st);
      ::_exit(0);
    }
    ::close(pfd[1]);
    (void)!::read(pfd[0], &otherStatus, sizeof otherStatus);
    ::close(pfd[0]);
    ::waitpid(pid, nullptr, 0);
    // Runs only after the child has been reaped, so the refused try surely came first.
    mine = follow(u);
    (void)testutil::LoopbackGet(mine.port, "/callback?state=" + mine.state + "&code=c");
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(otherStatus, 403);
  EXPECT_EQ(mine.status, 302) << "the other user's try did not use the start page up";
}

TEST(WaitCode, EndsWithTheContext) {
  struct Case {
    const char* name;
    bool deadline;
    core::Error want;
  } cases[] = {
      {"time runs out", true, ErrTimedOut},
      {"cancelled", false, ErrCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a structured binding: the lambda below captures the cancel function.
    auto made = c.deadline ? core::Context::WithTimeout(core::Context::Background(), 150ms)
                           : core::Context::WithCancel(core::Context::Background());
    const core::Context& ctx = made.first;
    const auto& cancel = made.second;
    std::jthread canceller;
    uint16_t port = 0;
    core::CancelFunc stop = cancel;  // a plain variable: lambdas may not name a binding
    auto got = WaitCode(ctx, kBase, "twitch", [&](const std::string& u) {
      port = portOf(u);
      if (!c.deadline) canceller = std::jthread([&] { stop(); });
    });
    // Assigning an empty jthread joins the old one, so stop() has returned before the variable it
    // uses goes out of scope.
    canceller = {};
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.want)) << got.error().text();
    // Shows that open was called; otherwise the next check would dial port 0 and prove nothing.
    ASSERT_NE(port, 0);
    EXPECT_EQ(testutil::DialLoopback(port), -1) << "the local port is closed on every path";
    cancel();
  }
  EXPECT_EQ(ErrTimedOut.text(), "Не дождались входа в браузере. Попробуйте ещё раз.");
  EXPECT_EQ(ErrCancelled.text(), "Вход отменён.");
}

TEST(WaitCode, SlowHeadersAreDroppedAndTheWaitGoesOn) {
  auto code = WaitCode(
      core::Context::Background(), kBase, "twitch",
      [&](const std::string& u) {
        Link l = follow(u);
        int fd = testutil::DialLoopback(l.port);
        ASSERT_GE(fd, 0);
        // State and code are good, but no blank line ends the headers, so the request never
        // becomes complete.
        const std::string partial = "GET /callback?state=" + l.state + "&code=slow HTTP/1.1\r\n";
        (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        EXPECT_EQ(testutil::ReadAll(fd), "") << "closed without an answer after the header limit";
        ::close(fd);
        EXPECT_EQ(testutil::LoopbackGet(l.port, "/callback?state=" + l.state + "&code=late").Status,
                  200);
      },
      Options{.HeaderTimeout = 200ms});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->Code, "late");
}

}  // namespace
}  // namespace vb::browserlogin
