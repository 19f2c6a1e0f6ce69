#include "internal/browserlogin/browserlogin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace vb::browserlogin {
namespace {

// A socket to 127.0.0.1:port; -1 when nothing listens. Reads give up after 10 s so a server
// that never answers fails the test instead of hanging it.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Answer {
  int status = 0;
  std::string contentType, body;
};

Answer get(uint16_t port, const std::string& target) {
  int fd = dial(port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = readAll(fd);
  ::close(fd);
  Answer a;
  std::smatch m;
  if (std::regex_search(raw, m, std::regex("^HTTP/1\\.1 (\\d+)"))) a.status = std::stoi(m[1]);
  if (std::regex_search(raw, m, std::regex("Content-Type: ([^\r]*)\r", std::regex::icase))) {
    a.contentType = m[1];
  }
  if (auto p = raw.find("\r\n\r\n"); p != std::string::npos) a.body = raw.substr(p + 4);
  return a;
}

struct Link {
  uint16_t port = 0;
  std::string state, via;
};

Link parse(const std::string& url) {
  std::smatch m;
  Link l;
  if (std::regex_match(url, m,
                       std::regex("https://api\\.vorna\\.example/app-login\\?port=(\\d+)"
                                  "&state=([A-Za-z0-9_-]+)&via=(.*)"))) {
    l.port = static_cast<uint16_t>(std::stoi(m[1]));
    l.state = m[2];
    l.via = m[3];
  }
  return l;
}

constexpr const char* kBase = "https://api.vorna.example";

TEST(WaitCode, BadCallbacksGet400AndTheFirstGoodCodeWins) {
  std::vector<std::pair<std::string, Answer>> answers;
  Link link;
  auto code = WaitCode(core::Context::Background(), kBase, "twitch", [&](const std::string& url) {
    link = parse(url);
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
      answers.emplace_back(t, get(link.port, t));
    }
  });
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "first+code") << "the first accepted code, its first value, unescaped";
  EXPECT_EQ(link.state.size(), 32u);
  EXPECT_EQ(link.via, "twitch");
  ASSERT_EQ(answers.size(), 10u);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].first);
    const auto& a = answers[i].second;
    if (i < 8) {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body, "Неверная ссылка входа.");
    } else {
      EXPECT_EQ(a.status, 200) << "a later code is dropped but still gets the page";
      EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
      EXPECT_NE(a.body.find("Готово!"), std::string::npos);
      EXPECT_NE(a.body.find("Vorna Zever — вход выполнен"), std::string::npos);
      EXPECT_NE(
          a.body.find("Вы вошли в Vorna Zever. Вернитесь в программу — эту вкладку можно закрыть."),
          std::string::npos);
    }
  }
  EXPECT_EQ(dial(link.port), -1) << "the local port is closed once the code is taken";
}

TEST(WaitCode, EachWaitHasItsOwnState) {
  std::string first, second;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  (void)WaitCode(ctx, kBase, "twitch", [&](const std::string& u) { first = parse(u).state; });
  (void)WaitCode(ctx, kBase, "twitch", [&](const std::string& u) { second = parse(u).state; });
  ASSERT_EQ(first.size(), 32u);
  EXPECT_NE(first, second);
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
    auto got = WaitCode(ctx, kBase, "twitch", [&](const std::string& u) {
      port = parse(u).port;
      if (!c.deadline) canceller = std::jthread([&] { cancel(); });
    });
    canceller = {};
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.want)) << got.error().text();
    ASSERT_NE(port, 0);
    EXPECT_EQ(dial(port), -1) << "the local port is closed on every path";
    cancel();
  }
  EXPECT_EQ(ErrTimedOut.text(), "Не дождались входа в браузере. Попробуйте ещё раз.");
  EXPECT_EQ(ErrCancelled.text(), "Вход отменён.");
}

TEST(WaitCode, SlowHeadersAreDroppedAndTheWaitGoesOn) {
  auto code = WaitCode(
      core::Context::Background(), kBase, "twitch",
      [&](const std::string& u) {
        Link l = parse(u);
        int fd = dial(l.port);
        ASSERT_GE(fd, 0);
        const std::string partial = "GET /callback?state=" + l.state + "&code=slow HTTP/1.1\r\n";
        (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        EXPECT_EQ(readAll(fd), "") << "closed without an answer after the header limit";
        ::close(fd);
        EXPECT_EQ(get(l.port, "/callback?state=" + l.state + "&code=late").status, 200);
      },
      Options{.HeaderTimeout = 200ms});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "late");
}

}  // namespace
}  // namespace vb::browserlogin
