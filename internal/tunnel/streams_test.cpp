// DialStream against scripted relay endpoints on loopback: each path has a FakeRelay for its
// pings (time on a FakeClock, so RTTs and liveness are exact) and a TCP listener on the same
// port that behaves as the test says — silent, hanging up, a bad hello, or a real accepting side.
#include "internal/tunnel/client.h"

#include "internal/core/clock.h"
#include "internal/net/tcp.h"
#include "internal/protocol/credentials.h"
#include "internal/protocol/data.h"
#include "internal/protocol/stream.h"
#include "internal/tunnel/tunneltest/fake_relay.h"
#include "internal/tunnel/tunneltest/harness.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace vb::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using tunneltest::FakeRelay;

const std::string kPSK = "stream test psk";
const net::AddrPort kDst = *net::AddrPort::Parse("198.51.100.20:443");

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t nl = s.find('\n', from);
    out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) return out;
    from = nl + 1;
  }
}

// The TCP side of one relay endpoint.
enum class Behaviour {
  Silent,    // accepts the connection and never sends a byte
  HangUp,    // accepts and closes at once
  BadHello,  // sends a server hello of version 2
  Serve,     // the real accepting side: hello, connect, then the reply the test chose
};

class TcpSide {
 public:
  TcpSide(std::unique_ptr<net::Listener> ln, Behaviour b, protocol::AcceptConfig cfg = {},
          protocol::ReplyStatus reply = protocol::ReplyOK)
      : b_(b), cfg_(std::move(cfg)), reply_(reply), ln_(std::move(ln)) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    th_ = std::jthread([this, ctx = ctx] { loop(ctx); });
  }
  ~TcpSide() {
    cancel_();
    th_.join();
    (void)ln_->Close();
  }

  int Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // The time the first connection was accepted.
  std::chrono::steady_clock::time_point FirstAt() {
    std::lock_guard lk(mu_);
    return firstAt_;
  }
  // Serve: the accepted stream and the destination it asked for, once there is one.
  protocol::Stream* Served(std::chrono::milliseconds limit = 3s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return served_ != nullptr || !serveErr_.empty(); });
    EXPECT_EQ(serveErr_, "");
    return served_.get();
  }
  net::AddrPort AskedFor() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  // Silent: how the held connections ended, read after the client gave up on them.
  std::vector<core::Error> DrainHeld() {
    std::vector<std::unique_ptr<net::TCPConn>> held;
    {
      std::lock_guard lk(mu_);
      held.swap(held_);
    }
    std::vector<core::Error> out;
    for (auto& c : held) {
      (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 2s);
      uint8_t b[16];
      out.push_back(c->Read(b).err);
    }
    return out;
  }

 private:
  void loop(const core::Context& ctx) {
    for (;;) {
      auto c = ln_->Accept(ctx);
      if (!c) return;
      {
        std::lock_guard lk(mu_);
        if (accepted_++ == 0) firstAt_ = std::chrono::steady_clock::now();
      }
      cv_.notify_all();
      handle(std::move(*c));
    }
  }
  void handle(std::unique_ptr<net::TCPConn> c) {
    switch (b_) {
      case Behaviour::Silent: {
        std::lock_guard lk(mu_);
        held_.push_back(std::move(c));
        return;
      }
      case Behaviour::HangUp:
        (void)c->Close();
        return;
      case Behaviour::BadHello: {
        uint8_t hello[protocol::HelloSize] = {'V', 'B', 'T', 2};
        (void)c->Write(hello);
        (void)c->Close();
        return;
      }
      case Behaviour::Serve: {
        (void)c->SetDeadline(std::chrono::steady_clock::now() + 3s);
        std::shared_ptr<net::Conn> conn(std::move(c));
        auto s = protocol::AcceptStream(conn, cfg_);
        std::string err;
        net::AddrPort dst;
        if (!s) {
          err = s.error().text();
        } else if (auto d = (*s)->ReadConnect(); !d) {
          err = d.error().text();
        } else {
          dst = *d;
          if (auto e = (*s)->SendReply(reply_)) err = e.text();
          (void)conn->SetDeadline(net::NoDeadline);
        }
        std::lock_guard lk(mu_);
        serveErr_ = err;
        asked_ = dst;
        if (s) served_ = std::move(*s);
        cv_.notify_all();
        return;
      }
    }
  }

  const Behaviour b_;
  const protocol::AcceptConfig cfg_;
  const protocol::ReplyStatus reply_;
  std::unique_ptr<net::Listener> ln_;
  core::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;                                 // guarded by mu_
  std::chrono::steady_clock::time_point firstAt_;    // guarded by mu_
  std::vector<std::unique_ptr<net::TCPConn>> held_;  // guarded by mu_
  std::unique_ptr<protocol::Stream> served_;         // guarded by mu_
  net::AddrPort asked_;                              // guarded by mu_
  std::string serveErr_;                             // guarded by mu_
  std::jthread th_;  // last: joined before the members it uses go away
};

// A client over paths named by `names` with a FakeRelay per path for its pings and the TCP
// port of the same number held for the test's TcpSide.
class Harness : public tunneltest::ClientHarness {
 public:
  explicit Harness(const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i) {
      // The system picks the UDP port; the TCP port of that number may be taken by some other
      // socket, then another UDP port is tried.
      for (int attempt = 0; attempt < 20 && listeners_.size() == i; ++attempt) {
        auto r = std::make_unique<FakeRelay>(*protocol::NewCodec(kPSK), relaySeq);
        if (auto ln = net::Listen(r->AddrPort())) {
          AddPath(names[i], std::move(r));
          listeners_.push_back(std::move(*ln));
        }
      }
      if (listeners_.size() != i + 1) throw std::runtime_error("no UDP and TCP port pair");
    }
    cfg.Credentials.PSK = kPSK;
  }

  // The TCP side of path i (once per path).
  std::unique_ptr<TcpSide> Side(size_t i, Behaviour b, protocol::AcceptConfig acfg = {},
                                protocol::ReplyStatus reply = protocol::ReplyOK) {
    return std::make_unique<TcpSide>(std::move(listeners_.at(i)), b, std::move(acfg), reply);
  }

 private:
  std::vector<std::unique_ptr<net::Listener>> listeners_;
};

// The path names, in the order DialStream tried them, read from its joined error.
std::vector<std::string> triedOrder(Client& c) {
  auto s = c.DialStream(core::Context::Background(), kDst);
  EXPECT_FALSE(s);
  if (s) return {};
  std::vector<std::string> names;
  for (const auto& l : lines(s.error().text())) names.push_back(l.substr(0, l.find(':')));
  return names;
}

TEST(DialStream, ConfiguredOrderUntilPongsThenLiveByRttThenTheRestInConfiguredOrder) {
  Harness h({"dead1", "slow", "fast", "dead2"});
  std::vector<std::unique_ptr<TcpSide>> sides;
  for (size_t i = 0; i < 4; ++i) sides.push_back(h.Side(i, Behaviour::HangUp));
  auto pings = h.Start();

  EXPECT_EQ(triedOrder(*h.client), (std::vector<std::string>{"dead1", "slow", "fast", "dead2"}));

  h.clock.Advance(20ms);
  h.PongSync(2, pings[2]);  // "fast": 20 ms
  h.clock.Advance(30ms);
  h.PongSync(1, pings[1]);  // "slow": 50 ms
  EXPECT_EQ(triedOrder(*h.client), (std::vector<std::string>{"fast", "slow", "dead1", "dead2"}));

  // Three ping intervals without a pong: both fall back among the dead, in configured order.
  h.clock.Advance(3s);
  EXPECT_EQ(triedOrder(*h.client), (std::vector<std::string>{"dead1", "slow", "fast", "dead2"}));
  for (auto& s : sides) EXPECT_EQ(s->Accepted(), 3);
}

TEST(DialStream, EqualRttKeepsConfiguredOrder) {
  Harness h({"a", "b", "c"});
  std::vector<std::unique_ptr<TcpSide>> sides;
  for (size_t i = 0; i < 3; ++i) sides.push_back(h.Side(i, Behaviour::HangUp));
  auto pings = h.Start();
  h.clock.Advance(10ms);
  h.PongSync(2, pings[2]);
  h.PongSync(1, pings[1]);
  EXPECT_EQ(triedOrder(*h.client), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(DialStream, SilentRelayCostsTheAttemptLimitThenTheNextPathServes) {
  Harness h({"A", "B"});
  auto silentSide = h.Side(0, Behaviour::Silent);
  TcpSide& silent = *silentSide;
  protocol::AcceptConfig acfg;
  acfg.PSK = kPSK;
  auto goodSide = h.Side(1, Behaviour::Serve, acfg);
  TcpSide& good = *goodSide;
  h.Start();
  const auto limit = 300ms;
  h.client->SetStreamAttemptLimit(limit);

  auto t0 = std::chrono::steady_clock::now();
  auto s = h.client->DialStream(core::Context::Background(), kDst);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(silent.Accepted(), 1);
  ASSERT_EQ(good.Accepted(), 1);
  auto waited = good.FirstAt() - t0;
  EXPECT_GE(waited, limit);
  // Generous for a loaded machine, yet far below a second limit or the default 5 s.
  EXPECT_LT(waited, limit + 1500ms);
  ASSERT_NE(good.Served(), nullptr);
  EXPECT_EQ(good.AskedFor(), kDst);
  // The abandoned attempt closed its connection: the relay reads an end, not a hang.
  auto ends = silent.DrainHeld();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].is(net::ErrEOF)) << ends[0].text();
}

TEST(DialStream, CancelDuringTheFirstAttemptTriesNoOtherPath) {
  Harness h({"A", "B"});
  auto silentSide = h.Side(0, Behaviour::Silent);
  TcpSide& silent = *silentSide;
  protocol::AcceptConfig acfg;
  acfg.PSK = kPSK;
  auto goodSide = h.Side(1, Behaviour::Serve, acfg);
  TcpSide& good = *goodSide;
  h.Start();  // the default 5 s limit: only the cancel can end this attempt early

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread canceller([&silent, cancel = cancel] {
    testutil::Eventually([&] { return silent.Accepted() == 1; });
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s = h.client->DialStream(ctx, kDst);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s);
  auto ls = lines(s.error().text());
  ASSERT_EQ(ls.size(), 1u) << s.error().text();
  EXPECT_TRUE(ls[0].starts_with("A: ")) << ls[0];
  EXPECT_LT(took, 4s);
  EXPECT_EQ(good.Accepted(), 0);
  canceller.join();
  auto ends = silent.DrainHeld();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].is(net::ErrEOF)) << ends[0].text();
}

TEST(DialStream, AlreadyCancelledContextTriesOnePathAndSaysSo) {
  Harness h({"A", "B"});
  auto a = h.Side(0, Behaviour::Silent);
  auto b = h.Side(1, Behaviour::Silent);
  h.Start();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto s = h.client->DialStream(ctx, kDst);
  ASSERT_FALSE(s);
  EXPECT_EQ(lines(s.error().text()).size(), 1u) << s.error().text();
  EXPECT_TRUE(s.error().text().starts_with("A: ")) << s.error().text();
  EXPECT_TRUE(s.error().is(core::ErrCanceled)) << s.error().text();
  EXPECT_EQ(b->Accepted(), 0);
}

TEST(DialStream, EveryFailedAttemptIsOneLineInTheOrderTried) {
  Harness h({"A", "B"});
  auto a = h.Side(0, Behaviour::HangUp);
  auto b = h.Side(1, Behaviour::BadHello);
  h.Start();
  auto s = h.client->DialStream(core::Context::Background(), kDst);
  ASSERT_FALSE(s);
  auto ls = lines(s.error().text());
  ASSERT_EQ(ls.size(), 2u) << s.error().text();
  EXPECT_EQ(ls[0], "A: " + net::ErrEOF.text());
  EXPECT_EQ(ls[1], "B: " + protocol::ErrBadMagic.text());
  // The causes stay reachable through the joined error.
  EXPECT_TRUE(s.error().is(protocol::ErrBadMagic));
  EXPECT_TRUE(s.error().is(net::ErrEOF));
}

TEST(DialStream, ReturnedStreamHasNoDeadlineAndCarriesTheCredentialsInForce) {
  struct Case {
    const char* name;
    bool ticket;
    protocol::ReplyStatus reply;
  };
  const std::array<uint8_t, 32> key = {7, 7, 7};
  const Bytes ticket = {'t', 'k', '1'};
  for (const Case& tc :
       {Case{"psk, ok", false, protocol::ReplyOK}, Case{"ticket, ok", true, protocol::ReplyOK},
        Case{"psk, unreachable", false, protocol::ReplyUnreachable}}) {
    SCOPED_TRACE(tc.name);
    Harness h({"A"});
    protocol::AcceptConfig acfg;
    if (tc.ticket) {
      acfg.Tickets.push_back({ticket, {}});
      acfg.Tickets.back().Record.Key = key;
    } else {
      acfg.PSK = kPSK;
    }
    auto sidePtr = h.Side(0, Behaviour::Serve, acfg, tc.reply);
    TcpSide& side = *sidePtr;
    h.Start();
    if (tc.ticket) {
      protocol::Credentials c;
      c.Ticket = ticket;
      c.Key = key;
      ASSERT_FALSE(h.client->SetCredentials(c));
    }
    const auto limit = 100ms;
    h.client->SetStreamAttemptLimit(limit);
    auto s = h.client->DialStream(core::Context::Background(), kDst);
    ASSERT_TRUE(s) << s.error().text();
    protocol::Stream* far = side.Served();
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(side.AskedFor(), kDst);

    // Well past the attempt's limit, both directions still work.
    std::this_thread::sleep_for(3 * limit);
    uint8_t buf[16];
    if (tc.reply != protocol::ReplyOK) {
      auto r = (*s)->Read(buf);
      ASSERT_TRUE(r.err);
      const auto* ce = r.err.as<protocol::ConnectError>();
      ASSERT_NE(ce, nullptr) << r.err.text();
      EXPECT_EQ(ce->Status, protocol::ReplyUnreachable);
      EXPECT_EQ(r.err.text(), "exit: цель недоступна");
      continue;
    }
    ASSERT_FALSE(far->Write(Bytes{'p', 'i', 'n', 'g'}).err);
    auto r = (*s)->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
    ASSERT_FALSE((*s)->Write(Bytes{'p', 'o', 'n', 'g'}).err);
    r = far->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "pong");
  }
}

}  // namespace
}  // namespace vb::tunnel
