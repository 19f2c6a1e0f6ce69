#include "internal/browserlogin/browserlogin.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace vb::browserlogin {
namespace {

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
  std::vector<std::pair<std::string, testutil::HTTPAnswer>> answers;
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
      answers.emplace_back(t, testutil::LoopbackGet(link.port, t));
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
    core::CancelFunc stop = cancel;  // a plain variable: lambdas may not name a binding
    auto got = WaitCode(ctx, kBase, "twitch", [&](const std::string& u) {
      port = parse(u).port;
      if (!c.deadline) canceller = std::jthread([&] { stop(); });
    });
    canceller = {};
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(c.want)) << got.error().text();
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
        Link l = parse(u);
        int fd = testutil::DialLoopback(l.port);
        ASSERT_GE(fd, 0);
        const std::string partial = "GET /callback?state=" + l.state + "&code=slow HTTP/1.1\r\n";
        (void)!::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        EXPECT_EQ(testutil::ReadAll(fd), "") << "closed without an answer after the header limit";
        ::close(fd);
        EXPECT_EQ(testutil::LoopbackGet(l.port, "/callback?state=" + l.state + "&code=late").Status,
                  200);
      },
      Options{.HeaderTimeout = 200ms});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "late");
}

}  // namespace
}  // namespace vb::browserlogin
