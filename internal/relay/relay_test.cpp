// The relay in-process on loopback: a real tunnel client through it to an echo server, and
// hand-made datagrams for what a hostile or broken sender may do.
#include "internal/relay/udp_relay.h"

#include "internal/core/bytes.h"
#include "internal/core/clock.h"
#include "internal/core/log_capture.h"
#include "internal/protocol/credentials.h"
#include "internal/protocol/data.h"
#include "internal/ticket/ticket.h"
#include "internal/tunnel/client.h"
#include "internal/tunnel/tunneltest/echo_server.h"
#include "internal/net/udp.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace vb::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;

const std::string kPSK = "relay test psk";
const net::Addr kLoop = *net::Addr::Parse("127.0.0.1");

using tunnel::tunneltest::EchoServer;

// A relay running on its own thread, on a FakeClock unless told otherwise.
class RelayRunner {
 public:
  explicit RelayRunner(Config cfg, bool fake = true)
      : run_(newRelay(std::move(cfg), fake ? &clock : nullptr)) {}
  std::string Addr() const { return run_->LocalAddr().ToString(); }
  Stats S() const { return run_->GetStats(); }

  core::FakeClock clock;

 private:
  static std::unique_ptr<UDPRelay> newRelay(Config cfg, const core::Clock* clock) {
    cfg.Listen = {kLoop, 0};
    cfg.Clock = clock;
    cfg.SweepEvery = 5ms;
    if (cfg.Workers == 0) cfg.Workers = 2;
    auto r = UDPRelay::New(std::move(cfg));
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(*r);
  }

  testutil::Runner<UDPRelay> run_;  // after clock: the relay reads it until joined
};

Config pskConfig() {
  Config c;
  c.PSK = kPSK;
  c.AllowPrivate = true;  // the echo server is on loopback
  return c;
}

TicketKey ticketKey(uint8_t fill) {
  TicketKey t;
  t.Ticket = {0x54, 0x4b, fill, fill};
  t.Key.fill(fill);
  return t;
}

// A hand-driven client: seals exactly what the test says and reads what comes back.
class RawClient {
 public:
  RawClient(const std::string& relay, protocol::Codec codec, uint64_t session = 0x1122334455667788,
            net::Addr from = kLoop)
      : codec_(std::move(codec)), session_(session) {
    sock_ = std::move(*net::udp::Socket::Dial(*net::udp::Resolve4(relay), from));
  }
  void Send(protocol::Type t, uint64_t seq, protocol::View payload,
            const protocol::Codec* c = nullptr) {
    Bytes out;
    (c ? *c : codec_).Seal(out, {t, session_, seq}, payload);
    SendRaw(out);
  }
  void SendData(uint64_t seq, const net::AddrPort& dst, protocol::View payload,
                uint16_t localPort = 40000) {
    Bytes plain;
    protocol::AppendData(plain, {dst, localPort}, payload);
    Send(protocol::TypeData, seq, plain);
  }
  void SendTicket(uint64_t seq, const TicketKey& t, const protocol::Codec* c = nullptr) {
    Bytes out;
    (c ? *c : *protocol::NewCodecKey(t.Key)).SealTicket(out, {0, session_, seq}, t.Ticket);
    SendRaw(out);
  }
  void SendRaw(protocol::View b) { ASSERT_EQ(sock_.Send(b), 0); }
  struct Got {
    protocol::Header h;
    Bytes plain;
    bool opened;
  };
  // The next answer opened with `c` (default: the client's codec); none within the timeout.
  std::optional<Got> Recv(std::chrono::milliseconds timeout = 2s,
                          const protocol::Codec* c = nullptr) {
    pollfd pfd{sock_.Fd(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buf(65535);
    ssize_t n = sock_.Recv(buf);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    Got g{};
    auto h = (c ? *c : codec_).Open(g.plain, buf);
    g.opened = h.has_value();
    if (h) g.h = *h;
    return g;
  }
  bool Quiet() { return !Recv(50ms).has_value(); }
  // Asks for a receive buffer of `bytes`; false when the system granted less.
  bool GrowBuffer(int bytes) {
    sock_.SetBuffers(bytes);
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(sock_.Fd(), SOL_SOCKET, SO_RCVBUF, &got, &len);
    return got >= bytes;  // the system reports twice what it was asked for
  }
  uint64_t Session() const { return session_; }

 private:
  protocol::Codec codec_;
  uint64_t session_;
  net::udp::Socket sock_;
};

TEST(Relay, TunnelClientThroughExitToEchoServer) {
  EchoServer echo;
  RelayRunner relay(pskConfig(), /*fake=*/false);
  std::mutex mu;
  std::vector<std::pair<protocol::Flow, Bytes>> got;
  tunnel::Config cfg;
  cfg.Credentials.PSK = kPSK;
  cfg.Paths = {{"a", relay.Addr(), ""}, {"b", relay.Addr(), ""}};
  cfg.PingInterval = 20ms;
  cfg.OnData = [&](const protocol::Flow& f, protocol::View p) {
    std::lock_guard lk(mu);
    got.emplace_back(f, Bytes(p.begin(), p.end()));
  };
  auto c = tunnel::Client::New(cfg);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread run([&, ctx = ctx] { (*c)->Run(ctx); });
  ASSERT_TRUE(testutil::Eventually([&] {
    auto st = (*c)->Stats();
    return st[0].Alive && st[1].Alive;
  }));
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_FALSE((*c)->Send({echo.Addr(), 40001}, Bytes{i, i, i}));
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 10;
  }));
  {
    std::lock_guard lk(mu);
    for (auto& [f, p] : got) {
      EXPECT_EQ(f.Remote, echo.Addr());  // the answering server
      EXPECT_EQ(f.LocalPort, 40001);     // the game's own port
      EXPECT_EQ(p.size(), 3u);
    }
  }
  // Both paths carried every datagram (duplicate mode); the session's window let one copy of
  // each through, so the server saw each once.
  EXPECT_EQ(echo.Count(), 10);
  EXPECT_TRUE(testutil::Eventually([&] { return relay.S().DropReplay == 10; }))
      << relay.S().DropReplay;
  EXPECT_EQ(relay.S().Flows, 1u);
  cancel();
}

TEST(Relay, PongsEchoAndNumbersRiseFromOne) {
  EchoServer echo;
  RelayRunner relay(pskConfig());
  RawClient cl(relay.Addr(), *protocol::NewCodec(kPSK));
  Bytes ping = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0xEE};  // extra bytes are echoed too
  cl.Send(protocol::TypePing, 1, ping);
  auto p = cl.Recv();
  ASSERT_TRUE(p && p->opened);
  EXPECT_EQ(p->h, (protocol::Header{protocol::TypePong, cl.Session(), 1}));
  EXPECT_EQ(p->plain, ping);
  cl.SendData(2, echo.Addr(), Bytes{42});
  auto d = cl.Recv();
  ASSERT_TRUE(d && d->opened);
  EXPECT_EQ(d->h, (protocol::Header{protocol::TypeData, cl.Session(), 2}));
  auto data = protocol::ParseData(d->plain);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Flow.Remote, echo.Addr());
  EXPECT_EQ(data->Flow.LocalPort, 40000);
  EXPECT_EQ(Bytes(data->Payload.begin(), data->Payload.end()), Bytes{42});
}

TEST(Relay, HostileDatagramsAreDroppedCountedAndNeverAnswered) {
  EchoServer echo;
  Config cfg = pskConfig();
  cfg.Tickets = {ticketKey(7)};
  RelayRunner relay(cfg);
  auto psk = *protocol::NewCodec(kPSK);
  auto other = *protocol::NewCodec("not the relay key");
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
    uint64_t Stats::*counter;
  };
  Bytes good(20, 0);
  std::vector<Case> cases = {
      {"short", [](RawClient& c) { c.SendRaw(Bytes(47, 'V')); }, &Stats::DropMalformed},
      {"bad version",
       [&](RawClient& c) {
         Bytes b;
         psk.Seal(b, {protocol::TypePing, c.Session(), 1}, good);
         b[2] = 2;
         c.SendRaw(b);
       },
       &Stats::DropMalformed},
      {"wrong key", [&](RawClient& c) { c.Send(protocol::TypePing, 1, good, &other); },
       &Stats::DropAuth},
      {"flipped tag",
       [&](RawClient& c) {
         Bytes b;
         psk.Seal(b, {protocol::TypePing, c.Session(), 1}, good);
         b.back() ^= 1;
         c.SendRaw(b);
       },
       &Stats::DropAuth},
      {"unknown ticket", [](RawClient& c) { c.SendTicket(1, ticketKey(9)); }, &Stats::DropTicket},
      {"ticket under another key",
       [&](RawClient& c) {
         auto k = *protocol::NewCodecKey(ticketKey(9).Key);
         c.SendTicket(1, ticketKey(7), &k);
       },
       &Stats::DropTicket},
      {"destination port 0",
       [&](RawClient& c) {
         Bytes plain;
         protocol::AppendData(plain, {{*net::Addr::Parse("8.8.8.8"), 0}, 1}, good);
         c.Send(protocol::TypeData, 1, plain);
       },
       &Stats::DropRefused},
      {"data payload too short", [&](RawClient& c) { c.Send(protocol::TypeData, 1, Bytes(7, 0)); },
       &Stats::DropMalformed},
      {"pong from a client", [&](RawClient& c) { c.Send(protocol::TypePong, 1, good); },
       &Stats::DropMalformed},
  };
  uint64_t sid = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient cl(relay.Addr(), psk, ++sid);
    Stats before = relay.S();
    tc.send(cl);
    ASSERT_TRUE(
        testutil::Eventually([&] { return relay.S().*tc.counter == before.*tc.counter + 1; }));
    EXPECT_TRUE(cl.Quiet());
    EXPECT_EQ(relay.S().ToClients, before.ToClients);
    EXPECT_EQ(relay.S().ToServers, before.ToServers);
  }
  EXPECT_EQ(echo.Count(), 0);
  // Nothing that failed a check left a session behind; the two that opened under the PSK did.
  EXPECT_EQ(relay.S().Sessions, 3u);
}

TEST(Relay, ReplaysAreDroppedPerSession) {
  RelayRunner relay(pskConfig());
  auto psk = *protocol::NewCodec(kPSK);
  RawClient a(relay.Addr(), psk, 1), b(relay.Addr(), psk, 2);
  Bytes ping(9, 1);
  a.Send(protocol::TypePing, 5, ping);
  ASSERT_TRUE(a.Recv());
  a.Send(protocol::TypePing, 5, ping);  // replayed
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(testutil::Eventually([&] { return relay.S().DropReplay == 1; }));
  b.Send(protocol::TypePing, 5, ping);  // the same number in another session is new
  ASSERT_TRUE(b.Recv());
}

TEST(Relay, NotRoutableDestinationsNeedAllowPrivate) {
  EchoServer echo;  // on loopback: not routable
  Config cfg = pskConfig();
  cfg.AllowPrivate = false;
  RelayRunner relay(cfg);
  RawClient cl(relay.Addr(), *protocol::NewCodec(kPSK));
  cl.SendData(1, echo.Addr(), Bytes{1});
  cl.SendData(2, {*net::Addr::Parse("192.168.1.1"), 53}, Bytes{1});
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().DropRefused == 2; }));
  EXPECT_EQ(relay.S().Flows, 0u);
  EXPECT_TRUE(cl.Quiet());
  EXPECT_EQ(echo.Count(), 0);
}

TEST(Relay, TicketSessionsAnswerUnderTheTicketKey) {
  EchoServer echo;
  Config cfg = pskConfig();
  // Two tickets of one account (renewal), one of another.
  TicketKey t1 = ticketKey(1), t2 = ticketKey(2), t3 = ticketKey(3);
  t1.UserID = t2.UserID = 500;
  cfg.Tickets = {t1, t2, t3};
  RelayRunner relay(cfg);
  auto psk = *protocol::NewCodec(kPSK);
  auto k1 = *protocol::NewCodecKey(t1.Key), k2 = *protocol::NewCodecKey(t2.Key);
  Bytes ping(9, 3);

  // A session that starts with its ticket speaks the ticket key only.
  RawClient tc(relay.Addr(), k1, 77);
  tc.SendTicket(1, t1);
  tc.Send(protocol::TypePing, 2, ping);
  auto p = tc.Recv();
  ASSERT_TRUE(p && p->opened);
  EXPECT_EQ(p->h.Type, protocol::TypePong);
  EXPECT_EQ(p->h.Seq, 1u);  // the ticket itself is never answered
  tc.Send(protocol::TypePing, 3, ping, &psk);
  EXPECT_TRUE(tc.Quiet());  // the PSK does not speak for a ticket session

  // Renewal with a ticket of the same account: the previous key stays accepted for datagrams
  // under way, answers move to the new key.
  tc.SendTicket(4, t2, &k2);
  tc.Send(protocol::TypePing, 5, ping, &k1);
  auto r = tc.Recv(2s, &k2);
  ASSERT_TRUE(r && r->opened);
  tc.Send(protocol::TypePing, 6, ping, &k2);
  ASSERT_TRUE(tc.Recv(2s, &k2));

  // A session opened with the PSK belongs to the PSK's account: a ticket does not move it.
  RawClient pc(relay.Addr(), psk, 78);
  pc.Send(protocol::TypePing, 1, ping);
  ASSERT_TRUE(pc.Recv());
  uint64_t before = relay.S().DropTicket;
  pc.SendTicket(2, t3);
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().DropTicket == before + 1; }));
  pc.Send(protocol::TypePing, 3, ping);
  auto q = pc.Recv();
  ASSERT_TRUE(q && q->opened);  // still under the PSK

  // A relay with tickets only refuses datagrams of a session that showed none.
  Config only;
  only.Tickets = {t1};
  RelayRunner strict(only);
  RawClient nc(strict.Addr(), psk, 79);
  nc.Send(protocol::TypePing, 1, ping);
  ASSERT_TRUE(testutil::Eventually([&] { return strict.S().DropAuth == 1; }));
  EXPECT_TRUE(nc.Quiet());
}

// Anyone holding a valid ticket could once name another user's session id in a ticket
// datagram and take its key, its replay window and its answers.
TEST(Relay, AnotherAccountsTicketCannotTakeOverASession) {
  EchoServer echo;
  Config cfg = pskConfig();
  TicketKey victim = ticketKey(1), thief = ticketKey(2);
  victim.UserID = 1;
  thief.UserID = 2;
  cfg.Tickets = {victim, thief};
  RelayRunner relay(cfg);
  auto kv = *protocol::NewCodecKey(victim.Key), kt = *protocol::NewCodecKey(thief.Key);

  RawClient owner(relay.Addr(), kv, 900);
  owner.SendTicket(1, victim);
  owner.SendData(2, echo.Addr(), Bytes{1});
  ASSERT_TRUE(owner.Recv());

  RawClient attacker(relay.Addr(), kt, 900);  // same session id, another account
  attacker.SendTicket(100, thief);
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().DropTicket == 1; }));
  attacker.Send(protocol::TypePing, 101, Bytes(9, 3));
  EXPECT_TRUE(attacker.Quiet());

  // The owner's session is untouched: same key, same address, its next numbers still count.
  owner.SendData(3, echo.Addr(), Bytes{2});
  auto g = owner.Recv();
  ASSERT_TRUE(g && g->opened);
  EXPECT_TRUE(attacker.Quiet());
}

TEST(Relay, AnOlderTicketNeverTakesTheKeyBack) {
  EchoServer echo;
  Config cfg = pskConfig();
  TicketKey oldT = ticketKey(1), newT = ticketKey(2);
  oldT.UserID = newT.UserID = 7;
  cfg.Tickets = {oldT, newT};
  RelayRunner relay(cfg);
  auto ko = *protocol::NewCodecKey(oldT.Key), kn = *protocol::NewCodecKey(newT.Key);
  RawClient c(relay.Addr(), kn, 901);
  c.SendTicket(10, newT);
  c.SendTicket(5, oldT, &ko);  // late: sent before the newer one, arrives after it
  c.Send(protocol::TypePing, 11, Bytes(9, 3));
  auto p = c.Recv();
  ASSERT_TRUE(p && p->opened) << "answers must stay under the newer ticket's key";
}

TEST(Relay, SealedTicketsOpenUnderTheTicketSecret) {
  EchoServer echo;
  ticket::Secret secret;
  secret.fill(0x5A);
  auto ring = *ticket::Keyring::New({secret});
  Config cfg;
  cfg.AllowPrivate = true;
  cfg.TicketSecrets = ring;
  RelayRunner relay(cfg);
  auto now = std::chrono::system_clock::now();
  auto mint = [&](uint64_t user, uint8_t fill, std::chrono::seconds life) {
    ticket::Ticket t;
    t.UserID = user;
    t.Issued = now - 10s;
    t.Expires = now + life;
    t.Key.fill(fill);
    auto sealed = ring.Seal(t);
    TicketKey k;
    k.Ticket.assign(sealed.begin(), sealed.end());
    k.Key = t.Key;
    return k;
  };
  struct Case {
    const char* name;
    TicketKey t;
    bool answered;
  } cases[] = {
      {"valid", mint(1, 1, 1h), true},
      {"expired", mint(2, 2, -1s), false},
      {"tampered",
       [&] {
         auto k = mint(3, 3, 1h);
         k.Ticket[20] ^= 1;
         return k;
       }(),
       false},
  };
  uint64_t sid = 1000;
  for (const auto& c : cases) {
    auto key = *protocol::NewCodecKey(c.t.Key);
    RawClient cl(relay.Addr(), key, ++sid);
    cl.SendTicket(1, c.t);
    cl.SendData(2, echo.Addr(), Bytes{9});
    if (c.answered) {
      auto g = cl.Recv();
      EXPECT_TRUE(g && g->opened) << c.name;
    } else {
      EXPECT_TRUE(cl.Quiet()) << c.name;
    }
  }
  // Renewal across tickets of one user works; another user's ticket for the session does not.
  auto a1 = mint(1, 11, 1h), a2 = mint(1, 12, 1h), b = mint(2, 13, 1h);
  auto k1 = *protocol::NewCodecKey(a1.Key), k2 = *protocol::NewCodecKey(a2.Key);
  auto kb = *protocol::NewCodecKey(b.Key);
  RawClient cl(relay.Addr(), k1, 2000);
  cl.SendTicket(1, a1);
  cl.SendTicket(2, a2, &k2);
  cl.SendData(3, echo.Addr(), Bytes{1});
  auto g = cl.Recv(2s, &k2);
  ASSERT_TRUE(g && g->opened);
  RawClient other(relay.Addr(), kb, 2000);
  other.SendTicket(50, b);
  other.SendData(51, echo.Addr(), Bytes{1});
  EXPECT_TRUE(other.Quiet());
}

// A ticket's session ends with the ticket: past its expiry and the grace, data is refused (even
// while it keeps coming) until a ticket of the same account that lasts longer arrives.
TEST(Relay, ASessionEndsWithItsTicketUntilANewerOneArrives) {
  EchoServer echo;
  ticket::Secret secret;
  secret.fill(0x5B);
  auto ring = *ticket::Keyring::New({secret});
  Config cfg;
  cfg.AllowPrivate = true;
  cfg.TicketSecrets = ring;
  cfg.TicketGrace = 5s;
  RelayRunner relay(cfg);
  auto mint = [&](uint64_t user, uint8_t fill, std::chrono::seconds life) {
    ticket::Ticket t;
    t.UserID = user;
    t.Issued = std::chrono::system_clock::now() - 10s;
    t.Expires = std::chrono::system_clock::now() + life;
    t.Key.fill(fill);
    auto sealed = ring.Seal(t);
    TicketKey k;
    k.Ticket.assign(sealed.begin(), sealed.end());
    k.Key = t.Key;
    return k;
  };
  auto t1 = mint(7, 21, 20s);
  auto k1 = *protocol::NewCodecKey(t1.Key);
  RawClient cl(relay.Addr(), k1, 3000);
  cl.SendTicket(1, t1);
  uint64_t seq = 1;
  auto echoed = [&](const protocol::Codec* c) {
    cl.SendData(++seq, echo.Addr(), Bytes{5});
    auto g = cl.Recv(c ? 2s : 100ms, c);
    return g && g->opened;
  };
  ASSERT_TRUE(echoed(&k1));
  relay.clock.Advance(20s);
  EXPECT_TRUE(echoed(&k1)) << "within the grace";
  relay.clock.Advance(6s);
  uint64_t before = relay.S().DropTicket;
  EXPECT_FALSE(echoed(nullptr)) << "the ticket expired";
  EXPECT_GT(relay.S().DropTicket, before);
  // Another account's ticket does not revive it; a newer one of its own does.
  auto other = mint(8, 22, 1h);
  auto ko = *protocol::NewCodecKey(other.Key);
  cl.SendTicket(++seq, other, &ko);
  EXPECT_FALSE(echoed(nullptr));
  auto t2 = mint(7, 23, 1h);
  auto k2 = *protocol::NewCodecKey(t2.Key);
  cl.SendTicket(++seq, t2, &k2);
  cl.SendData(++seq, echo.Addr(), Bytes{6});
  auto g = cl.Recv(2s, &k2);
  EXPECT_TRUE(g && g->opened) << "renewed by the newer ticket";
}

// A client that sends each datagram over several paths must get each answer over all of them
// (else half the round trip has one path), one that sends over one path only there.
TEST(Relay, AnswersGoToEveryAddressThatCarriedDataInTheLastTwoSeconds) {
  EchoServer echo;
  RelayRunner relay(pskConfig());
  auto psk = *protocol::NewCodec(kPSK);
  RawClient first(relay.Addr(), psk, 5), second(relay.Addr(), psk, 5);  // one session, two ports
  first.SendData(1, echo.Addr(), Bytes{1});
  ASSERT_TRUE(first.Recv());
  second.Send(protocol::TypePing, 2, Bytes(9, 0));
  ASSERT_TRUE(second.Recv());  // the pong goes back the way the ping came
  // A path that only pings is not a path for answers.
  first.SendData(3, echo.Addr(), Bytes{2});
  ASSERT_TRUE(first.Recv());
  EXPECT_TRUE(second.Quiet());

  // Now both carry data: every answer goes to both, the same sealed bytes, one number.
  second.SendData(4, echo.Addr(), Bytes{3});
  auto a1 = first.Recv(), a2 = second.Recv();
  ASSERT_TRUE(a1 && a2);
  ASSERT_TRUE(a1->opened && a2->opened);
  EXPECT_EQ(a1->h.Seq, a2->h.Seq);
  EXPECT_EQ(a1->plain, a2->plain);
  first.SendData(5, echo.Addr(), Bytes{4});
  ASSERT_TRUE(first.Recv());
  ASSERT_TRUE(second.Recv());
  // Answers and pongs so far: 1 + 1 + 1 + 2 + 2 datagrams, from 2 + 2 sealings and a pong.
  EXPECT_TRUE(testutil::Eventually([&] { return relay.S().ToClients == 7; }))
      << relay.S().ToClients;

  // The second copy of a datagram (same number, a replay to the window) marks its path too:
  // the faster path's copy wins every time, yet both paths must get the answers.
  relay.clock.Advance(2001ms);
  first.SendData(6, echo.Addr(), Bytes{6});
  ASSERT_TRUE(first.Recv());
  EXPECT_TRUE(second.Quiet());  // its data is older than two seconds
  second.SendData(6, echo.Addr(), Bytes{6});
  EXPECT_TRUE(second.Quiet());  // dropped as a replay: nothing goes to the server
  first.SendData(7, echo.Addr(), Bytes{7});
  ASSERT_TRUE(first.Recv());
  ASSERT_TRUE(second.Recv());

  // Two seconds after its last data the second address drops out; pings do not keep it.
  relay.clock.Advance(2001ms);
  second.Send(protocol::TypePing, 8, Bytes(9, 0));
  ASSERT_TRUE(second.Recv());
  first.SendData(9, echo.Addr(), Bytes{5});
  ASSERT_TRUE(first.Recv());
  EXPECT_TRUE(second.Quiet());
}

// A burst of 1,000 datagrams from one session over 8 local ports, no pause: every one comes
// back. (A default socket buffer anywhere on the way holds 256 small datagrams and cut such a
// burst when its reader was off the CPU; the relay's sockets must not be that place.)
TEST(Relay, ABurstOfAThousandFromOneSessionComesBackWhole) {
  EchoServer echo;
  RelayRunner relay(pskConfig(), /*fake=*/false);
  RawClient cl(relay.Addr(), *protocol::NewCodec(kPSK), 77);
  if (!cl.GrowBuffer(EchoServer::kBurstBuffer)) {
    GTEST_SKIP() << "SKIPPED LOUDLY: socket buffers cannot grow here (needs CAP_NET_ADMIN or "
                    "net.core.rmem_max of 4 MiB)";
  }
  constexpr int kBurst = 1000;
  uint64_t seq = 0;
  for (int round = 0; round < kBurst / 8; ++round) {
    for (uint16_t port = 40000; port < 40008; ++port) {
      Bytes plain;
      protocol::AppendData(plain, {echo.Addr(), port}, Bytes(100, uint8_t(port)));
      cl.Send(protocol::TypeData, ++seq, plain);
    }
  }
  int got = 0;
  while (cl.Recv(500ms)) ++got;
  EXPECT_EQ(got, kBurst);
  EXPECT_EQ(echo.Count(), kBurst);
  auto st = relay.S();
  EXPECT_EQ(st.DropIO, 0u);
  EXPECT_EQ(st.DropOverflow, 0u);
  EXPECT_EQ(st.Flows, 8u);
}

// The kernel's own view of a loopback UDP socket bound to `port` (/proc/net/udp): bytes
// waiting in its receive queue and datagrams it dropped. Nothing when no such socket exists.
struct KernelQueue {
  uint64_t queued = 0, drops = 0;
};
std::optional<KernelQueue> kernelQueue(uint16_t port) {
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return std::nullopt;
  char line[512];
  std::optional<KernelQueue> out;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, tr, retr, uid, timeout, inode, ref, ptr;
    uint64_t drops = 0;
    if (!(in >> sl >> loc >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >>
          ptr >> drops) ||
        loc != local) {
      continue;
    }
    out = KernelQueue{std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), drops};
  }
  std::fclose(f);
  return out;
}

// A burst larger than the listening socket's queue, sent while no worker reads (before Run):
// what the kernel throws away never reaches the relay as a datagram, yet it is counted — the
// same number the kernel reports for the socket — and the relay says so in its log.
TEST(Relay, WhatTheKernelDropsBeforeTheRelayReadsIsCounted) {
  Config cfg = pskConfig();
  cfg.Listen = {kLoop, 0};
  cfg.Workers = 1;
  cfg.SweepEvery = 5ms;
  auto logs = std::make_shared<core::LogCapture>();
  cfg.Log = core::Logger(logs, core::Level::Info);
  auto made = UDPRelay::New(std::move(cfg));
  ASSERT_TRUE(made) << made.error().text();
  UDPRelay* relay = made->get();
  const uint16_t port = relay->LocalAddr().port;
  auto sock = net::udp::Socket::Dial(relay->LocalAddr(), kLoop);
  ASSERT_TRUE(sock);
  // Each small datagram holds about a kilobyte of the queue's 8 MiB (twice what the relay
  // asks for): 30,000 of them cannot all fit.
  constexpr uint64_t kSent = 30000;
  const Bytes junk(64, 0xAB);
  for (uint64_t i = 0; i < kSent; ++i) ASSERT_EQ(sock->Send(junk), 0);
  auto before = kernelQueue(port);
  ASSERT_TRUE(before);
  ASSERT_GT(before->drops, 0u) << "the burst fitted in the queue; nothing to count";

  testutil::Runner<UDPRelay> run(std::move(*made));
  ASSERT_TRUE(testutil::Eventually([&] {
    auto q = kernelQueue(port);
    return q && q->queued == 0;
  }));
  // The count rides on the next datagram queued after the drops.
  ASSERT_EQ(sock->Send(junk), 0);
  ASSERT_TRUE(testutil::Eventually([&] {
    auto st = relay->GetStats();
    return st.FromClients + st.DropOverflow == kSent + 1;
  })) << "read "
      << relay->GetStats().FromClients << ", counted as dropped " << relay->GetStats().DropOverflow
      << " of " << kSent + 1;
  const uint64_t dropped = kernelQueue(port)->drops;
  EXPECT_EQ(relay->GetStats().DropOverflow, dropped);
  ASSERT_TRUE(testutil::Eventually([&] { return logs->Has("очередь приёма сокета переполнена"); }));
  EXPECT_TRUE(logs->Has(fmt::format("dropped={}", dropped))) << logs->Text();
}

TEST(Relay, IdleFlowsAndSessionsExpire) {
  EchoServer echo;
  Config cfg = pskConfig();
  cfg.FlowIdle = 60s;
  cfg.SessionIdle = 120s;
  RelayRunner relay(cfg);
  RawClient cl(relay.Addr(), *protocol::NewCodec(kPSK));
  cl.SendData(1, echo.Addr(), Bytes{1});
  ASSERT_TRUE(cl.Recv());
  EXPECT_EQ(relay.S().Flows, 1u);
  relay.clock.Advance(59s);
  cl.Send(protocol::TypePing, 2, Bytes(9, 0));  // keeps the session, not the flow
  ASSERT_TRUE(cl.Recv());
  relay.clock.Advance(2s);
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().Flows == 0; }));
  EXPECT_EQ(relay.S().Sessions, 1u);
  relay.clock.Advance(118s);  // 120 s after the ping: not yet
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(relay.S().Sessions, 1u);
  relay.clock.Advance(2s);
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().Sessions == 0; }));
  // A datagram under the PSK starts the session again; an old number is then new to it.
  cl.SendData(1, echo.Addr(), Bytes{2});
  ASSERT_TRUE(cl.Recv());
}

TEST(Relay, CapsOnFlowsAndSessions) {
  EchoServer e1, e2, e3;
  Config cfg = pskConfig();
  cfg.MaxFlowsPerSession = 2;
  cfg.MaxSessions = 1;
  RelayRunner relay(cfg);
  auto psk = *protocol::NewCodec(kPSK);
  RawClient cl(relay.Addr(), psk, 1);
  cl.SendData(1, e1.Addr(), Bytes{1});
  cl.SendData(2, e2.Addr(), Bytes{1});
  cl.SendData(3, e3.Addr(), Bytes{1});
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().DropLimit == 1; }));
  EXPECT_EQ(relay.S().Flows, 2u);
  EXPECT_EQ(e3.Count(), 0);
  RawClient other(relay.Addr(), psk, 2);
  other.Send(protocol::TypePing, 1, Bytes(9, 0));
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().DropLimit == 2; }));
  EXPECT_TRUE(other.Quiet());
}

// Near the cap on flow sockets the flows idle longest are closed to make room, and no account
// holds more than its quarter of the sockets.
TEST(Relay, NearTheFlowCapTheOldestIdleFlowsMakeRoom) {
  EchoServer echo;
  Config cfg;
  cfg.AllowPrivate = true;
  cfg.MaxFlows = 16;  // 4 per account; eviction from 15 open flows on
  cfg.FlowEvictIdle = 2s;
  std::vector<std::unique_ptr<RawClient>> users;
  for (uint8_t u = 1; u <= 5; ++u) {
    TicketKey t = ticketKey(u);
    t.UserID = u;
    cfg.Tickets.push_back(t);
  }
  RelayRunner relay(cfg);
  uint64_t seq = 10;
  auto open = [&](uint8_t u, uint16_t port, std::chrono::milliseconds wait = 2s) {
    users[u - 1]->SendData(++seq, echo.Addr(), Bytes{u}, port);
    return users[u - 1]->Recv(wait).has_value();
  };
  for (uint8_t u = 1; u <= 5; ++u) {
    users.push_back(std::make_unique<RawClient>(
        relay.Addr(), *protocol::NewCodecKey(cfg.Tickets[u - 1].Key), 100 + u,
        net::Addr::From4(0x7f000010 + u)));  // an address each: addresses have caps too
    users.back()->SendTicket(1, cfg.Tickets[u - 1]);
  }
  // Users 1..4 open four flows each, a second apart; an account holds at most a quarter of
  // the sockets, so user 1's fifth is refused.
  for (uint8_t u = 1; u <= 4; ++u) {
    for (uint16_t p = 1; p <= 4; ++p) ASSERT_TRUE(open(u, p)) << int(u) << ":" << p;
    if (u == 1) {
      EXPECT_FALSE(open(1, 5, 100ms));
      EXPECT_EQ(relay.S().DropLimit, 1u);
    }
    if (u < 4) relay.clock.Advance(1s);
  }
  // From 15 open flows on, those idle longest (2 s at least) are closed until fewer are open:
  // two of user 1's, idle 3 s. (Workers sweep when the clock moves.)
  relay.clock.Advance(10ms);
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().Flows == 14; }))
      << relay.S().Flows << " open, " << relay.S().Evicted << " evicted";
  EXPECT_EQ(relay.S().Evicted, 2u);
  // User 4's flows, the newest, were kept: using them opens nothing new.
  for (uint16_t p = 1; p <= 4; ++p) EXPECT_TRUE(open(4, p));
  EXPECT_EQ(relay.S().Flows, 14u);
  // A newcomer gets its flow; room is made again behind it.
  EXPECT_TRUE(open(5, 1));
  relay.clock.Advance(10ms);
  ASSERT_TRUE(testutil::Eventually([&] { return relay.S().Evicted == 3; })) << relay.S().Evicted;
  EXPECT_EQ(relay.S().Flows, 14u);
  EXPECT_EQ(relay.S().DropLimit, 1u);
}

TEST(Relay, ForwarderCarriesBothWaysAndOnlyOurDatagrams) {
  EchoServer echo;
  RelayRunner exitRelay(pskConfig(), /*fake=*/false);
  Config fc;
  fc.ForwardTo = *net::AddrPort::Parse(exitRelay.Addr());
  fc.ClientIdle = 120s;
  RelayRunner fwd(fc);
  auto psk = *protocol::NewCodec(kPSK);
  RawClient cl(fwd.Addr(), psk);
  cl.SendData(1, echo.Addr(), Bytes{9});
  auto d = cl.Recv();
  ASSERT_TRUE(d && d->opened);
  EXPECT_EQ(d->h.Type, protocol::TypeData);
  EXPECT_EQ(fwd.S().Clients, 1u);
  EXPECT_EQ(fwd.S().ToServers, 1u);
  // Counted after the batch went out, so possibly a moment after the client has it.
  EXPECT_TRUE(testutil::Eventually([&] { return fwd.S().ToClients == 1; }));

  cl.SendRaw(Bytes(100, 0));  // not ours: not carried
  ASSERT_TRUE(testutil::Eventually([&] { return fwd.S().DropMalformed == 1; }));
  EXPECT_EQ(exitRelay.S().FromClients, 1u);

  fwd.clock.Advance(121s);
  ASSERT_TRUE(testutil::Eventually([&] { return fwd.S().Clients == 0; }));
  cl.SendData(2, echo.Addr(), Bytes{9});  // a new socket towards the exit
  ASSERT_TRUE(cl.Recv());
}

// A hostile client holding valid credentials opens 30,000 sessions of one datagram each, every
// one to a local port of its own, over a few seconds, from one address or spread over eight;
// meanwhile a client of another account (from another address) keeps opening flows, and must
// get its answers.
TEST(Relay, AFloodOfSessionsFromOneAccountDoesNotStarveAnother) {
  for (uint32_t sources : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(sources) + " flooding address(es)");
    EchoServer echo;
    ticket::Secret secret;
    secret.fill(0x33);
    auto ring = *ticket::Keyring::New({secret});
    Config cfg = pskConfig();  // the flooding account: the PSK
    cfg.TicketSecrets = ring;  // the other one: a user with a ticket
    RelayRunner relay(cfg, /*fake=*/false);

    constexpr int kFlood = 30000;
    std::atomic<bool> flooding{true};
    const auto start = std::chrono::steady_clock::now();
    std::jthread flood([&] {
      std::vector<net::udp::Socket> socks;
      for (uint32_t i = 0; i < sources; ++i) {
        socks.push_back(std::move(*net::udp::Socket::Dial(*net::udp::Resolve4(relay.Addr()),
                                                          net::Addr::From4(0x7f010001 + i))));
      }
      auto psk = *protocol::NewCodec(kPSK);
      Bytes plain, out;
      for (int i = 0; i < kFlood; ++i) {
        plain.clear();
        protocol::AppendData(plain, {echo.Addr(), uint16_t(1024 + i % 60000)}, Bytes{1});
        out.clear();
        psk.Seal(out, {protocol::TypeData, 0xF100000000ull + uint64_t(i), 1}, plain);
        (void)socks[size_t(i) % sources].Send(out);
        if (i % 200 == 199) std::this_thread::sleep_for(10ms);
      }
      flooding = false;
    });

    auto now = std::chrono::system_clock::now();
    ticket::Ticket t;
    t.UserID = 42;
    t.Issued = now;
    t.Expires = now + 1h;
    t.Key.fill(0x42);
    auto sealed = ring.Seal(t);
    TicketKey tk;
    tk.Ticket.assign(sealed.begin(), sealed.end());
    tk.Key = t.Key;
    RawClient other(relay.Addr(), *protocol::NewCodecKey(t.Key), 0xB0B,
                    net::Addr::From4(0x7f000002));
    ASSERT_TRUE(other.GrowBuffer(1 << 20));
    other.SendTicket(1, tk);
    std::set<uint64_t> answered;
    auto take = [&](std::chrono::milliseconds wait) {
      while (auto g = other.Recv(wait)) {
        auto d = protocol::ParseData(g->plain);
        if (g->opened && d && d->Payload.size() == 8) {
          answered.insert(core::LoadBE64(d->Payload.data()));
        }
        wait = 0ms;
      }
    };
    // A question every 20 ms while the flood runs and for a second after, each a new flow.
    int asked = 0;
    auto quietUntil = std::chrono::steady_clock::time_point::max();
    for (uint64_t seq = 2;; ++seq) {
      if (!flooding && quietUntil == std::chrono::steady_clock::time_point::max()) {
        quietUntil = std::chrono::steady_clock::now() + 1s;
      }
      if (std::chrono::steady_clock::now() >= quietUntil) break;
      Bytes plain, payload(8);
      core::StoreBE64(payload.data(), seq);
      protocol::AppendData(plain, {echo.Addr(), uint16_t(20000 + seq)}, payload);
      other.Send(protocol::TypeData, seq, plain);
      ++asked;
      const auto next = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < next) take(2ms);
    }
    take(500ms);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Stats st = relay.S();
    std::printf(
        "flood from %u address(es): %d one-datagram sessions of one account in %.1f s; exit: "
        "%llu sessions, %llu flows, drop_limit %llu, drop_io %llu; other account: %zu of %d "
        "answered (%.1f %%)\n",
        sources, kFlood, secs, (unsigned long long)st.Sessions, (unsigned long long)st.Flows,
        (unsigned long long)st.DropLimit, (unsigned long long)st.DropIO, answered.size(), asked,
        100.0 * double(answered.size()) / asked);
    EXPECT_GE(double(answered.size()), 0.95 * asked);
    // The flood was held back by the caps (an address's, then the account's), never by
    // running out of descriptors.
    EXPECT_EQ(st.Sessions, (sources == 1 ? 256u : 1024u) + 1);
    EXPECT_GT(st.DropLimit, 0u);
    EXPECT_EQ(st.DropIO, 0u);
  }
}

TEST(Relay, ForgedSourcesCannotFillTheForwarder) {
  EchoServer echo;
  RelayRunner exitRelay(pskConfig(), /*fake=*/false);
  Config fc;
  fc.ForwardTo = *net::AddrPort::Parse(exitRelay.Addr());
  fc.MaxClients = 8;
  fc.Workers = 1;
  RelayRunner fwd(fc);
  auto psk = *protocol::NewCodec(kPSK);
  RawClient early(fwd.Addr(), psk, 1);
  early.SendData(1, echo.Addr(), Bytes{1});
  ASSERT_TRUE(early.Recv());

  // 200 source addresses, one datagram each that looks like ours (as a spoofing sender makes
  // them): each costs the forwarder a socket, but never more than the cap.
  Bytes forged(protocol::Overhead + 8, 0);
  forged[0] = 'V';
  forged[1] = 'B';
  forged[2] = 1;
  auto to = *net::udp::Resolve4(fwd.Addr());
  for (int i = 0; i < 200; ++i) {
    auto from = net::Addr::From4(0x7f010000 | uint32_t(i + 1));  // 127.1.0.x
    auto s = net::udp::Socket::Dial(to, from);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->Send(forged), 0);
    if (i % 16 == 15) {
      ASSERT_TRUE(testutil::Eventually([&] { return fwd.S().FromClients == uint64_t(i + 2); }));
      EXPECT_LE(fwd.S().Clients, 8u);
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] { return fwd.S().FromClients == 201; }));
  EXPECT_EQ(fwd.S().Clients, 8u);
  EXPECT_EQ(fwd.S().DropLimit, 0u);
  // A client that comes after the flood, and one the flood pushed out, are both carried.
  RawClient late(fwd.Addr(), psk, 2);
  late.SendData(1, echo.Addr(), Bytes{2});
  auto d = late.Recv();
  ASSERT_TRUE(d && d->opened) << "a new client must not be locked out by forged sources";
  early.SendData(2, echo.Addr(), Bytes{3});
  d = early.Recv();
  ASSERT_TRUE(d && d->opened);
  EXPECT_LE(fwd.S().Clients, 8u);
}

TEST(Relay, NewRefusesWhatCannotWork) {
  Config none;
  none.Listen = {kLoop, 0};
  auto r = UDPRelay::New(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "релей: нужен PSK или хотя бы один билет");
  Config shortPSK = none;
  shortPSK.PSK = "short";
  r = UDPRelay::New(shortPSK);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(protocol::ErrShortPSK));
  // Close before Run: Run returns at once.
  Config ok = pskConfig();
  ok.Listen = {kLoop, 0};
  auto relay = UDPRelay::New(ok);
  ASSERT_TRUE(relay);
  (*relay)->Close();
  EXPECT_FALSE((*relay)->Run(core::Context::Background()));
}

}  // namespace
}  // namespace vb::relay
