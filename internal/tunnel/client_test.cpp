// The tunnel client against scripted relays on loopback, with time on a FakeClock: the test
// decides when each pong arrives, so RTTs, liveness and the ticket cadence are exact.
#include "internal/tunnel/client.h"

#include "internal/core/clock.h"
#include "internal/protocol/credentials.h"
#include "internal/tunnel/tunneltest/fake_relay.h"
#include "internal/tunnel/tunneltest/harness.h"
#include "internal/net/udp.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace vb::tunnel {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using tunneltest::FakeRelay;

const std::string kPSK = "correct horse battery";

protocol::Codec pskCodec(const std::string& psk = kPSK) { return *protocol::NewCodec(psk); }

uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Bytes pingPayload(int64_t stamp, uint8_t idx) {
  Bytes b(9);
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<uint8_t>(static_cast<uint64_t>(stamp) >> (56 - 8 * i));
  b[8] = idx;
  return b;
}

protocol::Flow gameFlow() { return {{*net::Addr::Parse("203.0.114.7"), 27015}, 50000}; }

// A client with n scripted relays of one exit, paths p0, p1, …
class Harness : public tunneltest::ClientHarness {
 public:
  explicit Harness(int n, Mode mode = ModeDuplicate, protocol::Codec relayCodec = pskCodec()) {
    for (int i = 0; i < n; ++i)
      AddPath("p" + std::to_string(i), std::make_unique<FakeRelay>(relayCodec, relaySeq));
    cfg.Credentials.PSK = kPSK;
    cfg.Mode = mode;
  }

  // Moves the clock; `elapsed` tracks the offset from the client's start.
  void Advance(std::chrono::nanoseconds d) {
    elapsed += d;
    clock.Advance(d);
  }
  // Moves to the next whole ping interval after the current time and returns its pings.
  std::vector<FakeRelay::Got> NextTick() {
    auto iv = cfg.PingInterval.count() ? cfg.PingInterval : 1s;
    auto next = (elapsed / iv + 1) * iv;
    Advance(next - elapsed);
    return Pings();
  }
  // Which relays get the next data datagram.
  std::set<size_t> SendAndSee() {
    EXPECT_FALSE(client->Send(gameFlow(), Bytes{1, 2, 3}));
    std::set<size_t> got;
    for (size_t i = 0; i < relays.size(); ++i) {
      // Loopback delivers within the send call, so a short wait is enough for the others.
      if (auto g = relays[i]->Next(50ms); g && g->h.Type == protocol::TypeData) got.insert(i);
    }
    return got;
  }
  bool AliveAt(size_t i) { return client->Stats()[i].Alive; }
  // The paths Stats reports in use: always the ones the next datagram goes to.
  std::set<size_t> InUse() {
    std::set<size_t> out;
    auto st = client->Stats();
    for (size_t i = 0; i < st.size(); ++i) {
      if (st[i].InUse) out.insert(i);
    }
    return out;
  }

  std::chrono::nanoseconds elapsed{0};
};

TEST(TunnelNew, ValidationMessages) {
  FakeRelay relay(pskCodec());
  auto make = [&](auto edit) {
    Config cfg;
    cfg.Credentials.PSK = kPSK;
    cfg.Paths = {{"a", relay.Addr(), ""}};
    edit(cfg);
    return Client::New(std::move(cfg));
  };
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;  // empty: must succeed
  };
  std::vector<Case> cases = {
      {"no paths", [](Config& c) { c.Paths.clear(); }, "нужно от 1 до 255 путей"},
      {"256 paths",
       [&](Config& c) {
         c.Paths.assign(256, {"a", relay.Addr(), ""});
       },
       "нужно от 1 до 255 путей"},
      {"255 paths",
       [&](Config& c) {
         c.Paths.assign(255, {"a", relay.Addr(), ""});
       },
       ""},
      {"best", [](Config& c) { c.Mode = ModeBest; }, ""},
      {"short psk", [](Config& c) { c.Credentials.PSK = "1234567"; },
       "protocol: PSK должен быть не короче 8 символов"},
      {"ticket ignores psk",
       [](Config& c) {
         c.Credentials.PSK = "";
         c.Credentials.Ticket = {1, 2, 3};
       },
       ""},
      {"bind with port",
       [&](Config& c) {
         c.Paths = {{"home", relay.Addr(), "192.168.1.10:5000"}};
       },
       "путь \"home\": bind: ParseAddr(\"192.168.1.10:5000\"): не IP-адрес"},
      {"IPv6 bind",
       [&](Config& c) {
         c.Paths = {{"v6", relay.Addr(), "::1"}};
       },
       "путь \"v6\": bind: \"::1\": не IPv4-адрес"},
      {"address without port",
       [](Config& c) {
         c.Paths = {{"x", "127.0.0.1", ""}};
       },
       "путь \"x\": адрес \"127.0.0.1\": не указан порт"},
      {"bind to a foreign address",
       [&](Config& c) {
         c.Paths = {{"ok", relay.Addr(), ""}, {"far", relay.Addr(), "192.0.2.1"}};
       },
       "путь \"far\": dial udp 192.0.2.1->" + relay.Addr() + ": Cannot assign requested address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = make(tc.edit);
    if (tc.want.empty()) {
      EXPECT_TRUE(c) << c.error().text();
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().text(), tc.want);
    }
  }
  auto c = make([](Config& c) { c.Credentials.PSK = "short"; });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(protocol::ErrShortPSK));
}

TEST(TunnelMode, ReadOnlyFromItsExactTexts) {
  const std::pair<std::string_view, std::optional<Mode>> cases[] = {
      {"duplicate", ModeDuplicate}, {"best", ModeBest},          {"Best", std::nullopt},
      {"", std::nullopt},           {"best ", std::nullopt},     {"du\"p", std::nullopt},
      {"fastest", std::nullopt},    {"DUPLICATE", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseMode(text), want);
  }
  for (Mode m : {ModeDuplicate, ModeBest}) EXPECT_EQ(ParseMode(ModeText(m)), m);
  EXPECT_EQ(Config{}.Mode, ModeDuplicate);
}

TEST(TunnelClient, StatsBeforeRunAndAfterClose) {
  Harness h(2);
  h.Make();
  auto fresh = h.client->Stats();
  ASSERT_EQ(fresh.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fresh[i].Name, "p" + std::to_string(i));
    EXPECT_EQ(fresh[i].Addr, h.relays[i]->Addr());
    EXPECT_EQ(fresh[i].RTT, 0ns);
    EXPECT_EQ(fresh[i].Loss, 0.0);
    EXPECT_FALSE(fresh[i].Alive);
  }
  auto pings = h.Start();
  h.Advance(15ms);
  h.Pong(0, pings[0]);
  ASSERT_TRUE(testutil::Eventually([&] { return h.AliveAt(0); }));
  h.client->Close();
  h.client->Close();  // harmless
  h.Stop();
  EXPECT_FALSE(h.runErr);
  auto after = h.client->Stats();
  EXPECT_EQ(after[0].RTT, 15ms);
  EXPECT_TRUE(after[0].Alive);  // liveness is about pongs, not about the client being open
  EXPECT_FALSE(after[1].Alive);
}

TEST(TunnelClient, UnnamedPathIsNamedByItsAddressAndRemoteAddrsFollowPathOrder) {
  Harness h(2);
  h.cfg.Paths[1].Name = "";
  h.Make();
  EXPECT_EQ(h.client->Stats()[1].Name, h.relays[1]->Addr());
  EXPECT_EQ(h.client->RemoteAddrs(),
            (std::vector<net::AddrPort>{h.relays[0]->AddrPort(), h.relays[1]->AddrPort()}));
}

TEST(TunnelClient, BeforeAnyPongEveryPathGetsEveryDatagram) {
  for (Mode m : {ModeDuplicate, ModeBest}) {
    SCOPED_TRACE(m);
    Harness h(3, m);
    h.Start();
    EXPECT_EQ(h.InUse(), (std::set<size_t>{0, 1, 2}));
    EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{0, 1, 2}));
    EXPECT_EQ(h.client->Counters().first, 1u);  // once per datagram, not per path
  }
}

TEST(TunnelClient, DuplicateModeSpreadAndFailover) {
  Harness h(3, ModeDuplicate);
  auto pings = h.Start();
  // RTTs of 20, 55 and 61 ms: the last is more than 40 ms behind the fastest.
  h.Advance(20ms);
  h.PongSync(0, pings[0]);
  h.Advance(35ms);
  h.PongSync(1, pings[1]);
  h.Advance(6ms);
  h.PongSync(2, pings[2]);
  auto st = h.client->Stats();
  EXPECT_EQ(st[0].RTT, 20ms);
  EXPECT_EQ(st[1].RTT, 55ms);
  EXPECT_EQ(st[2].RTT, 61ms);
  EXPECT_EQ(h.InUse(), (std::set<size_t>{0, 1}));
  EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{0, 1}));

  // The 20-ms path goes silent; the others keep answering with their own delays.
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    auto p = h.NextTick();
    // Its last pong was 20 ms into the run, so it is still live up to 3.02 s.
    EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{0, 1}));
    h.Advance(55ms);
    h.PongSync(1, p[1]);
    h.Advance(6ms);
    h.PongSync(2, p[2]);
  }
  auto st3 = h.client->Stats();
  EXPECT_EQ(st3[1].RTT, 55ms);
  EXPECT_EQ(st3[2].RTT, 61ms);
  // 3.061 s: three intervals after its last pong, the fast path is out.
  EXPECT_FALSE(h.AliveAt(0));
  EXPECT_EQ(h.InUse(), (std::set<size_t>{1, 2}));
  EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{1, 2}));
}

TEST(TunnelClient, BestModeUsesTheFastestAndTheFirstOnATie) {
  {
    Harness h(2, ModeBest);
    auto pings = h.Start();
    h.Advance(30ms);
    h.PongSync(0, pings[0]);
    h.PongSync(1, pings[1]);
    EXPECT_EQ(h.client->Stats()[1].RTT, 30ms);
    EXPECT_EQ(h.InUse(), (std::set<size_t>{0}));
    EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{0}));
  }
  {
    Harness h(2, ModeBest);
    auto pings = h.Start();
    h.Advance(10ms);
    h.PongSync(1, pings[1]);
    h.Advance(20ms);
    h.PongSync(0, pings[0]);
    EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{1}));
  }
}

TEST(TunnelClient, DataDatagramOnTheWire) {
  Harness h(1);
  h.Start();
  Bytes payload = {9, 8, 7, 6};
  ASSERT_FALSE(h.client->Send(gameFlow(), payload));
  auto g = h.relays[0]->NextOf(protocol::TypeData);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->opened);
  EXPECT_EQ(g->raw.size(), payload.size() + 8 + protocol::Overhead);
  auto d = protocol::ParseData(g->plain);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Flow, gameFlow());
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), payload);
  // Every datagram of the client takes the next number: the ping at start was 1.
  EXPECT_EQ(g->h.Seq, 2u);
}

TEST(TunnelClient, RepliesAreDeliveredOnceWhateverPathTheyTake) {
  Harness h(2);
  h.Start();
  Bytes plain;
  protocol::AppendData(plain, gameFlow(), Bytes{5, 5});
  Bytes sealed;
  pskCodec().Seal(sealed, {protocol::TypeData, h.relays[0]->Session(), 7}, plain);
  h.relays[0]->SendRaw(sealed);
  h.relays[1]->SendRaw(sealed);  // the same reply (same number) over the second path
  ASSERT_TRUE(testutil::Eventually([&] { return h.client->Replays() == 1; }));
  EXPECT_EQ(h.Delivered(), 1u);
  EXPECT_EQ(h.client->Counters().second, 1u);
  std::lock_guard lk(h.mu);
  EXPECT_EQ(h.flows[0], gameFlow());
  EXPECT_EQ(h.delivered[0], (Bytes{5, 5}));
}

TEST(TunnelClient, ForeignSessionIsDroppedWithoutUsingItsNumber) {
  Harness h(1);
  h.Start();
  auto& r = *h.relays[0];
  Bytes plain;
  protocol::AppendData(plain, gameFlow(), Bytes{1});
  r.ReplyHeader({protocol::TypeData, r.Session() + 1, 5}, plain);
  r.ReplyHeader({protocol::TypeData, r.Session(), 5}, plain);
  ASSERT_TRUE(testutil::Eventually([&] { return h.Delivered() == 1; }));
  EXPECT_EQ(h.client->Replays(), 0u);
}

TEST(TunnelClient, MalformedAndUnknownDatagramsAreDropped) {
  Harness h(1);
  h.Start();
  auto& r = *h.relays[0];
  r.SendRaw(Bytes(47, 0));                             // short
  r.Reply(protocol::TypeData, Bytes{1, 2, 3});         // data payload shorter than the flow
  r.Reply(protocol::TypeData, Bytes(20, 0), nullptr);  // fine, delivered
  r.Reply(9, Bytes{1});                                // unknown type
  auto other = pskCodec("another key entirely");
  Bytes plain;
  protocol::AppendData(plain, gameFlow(), Bytes{});
  r.Reply(protocol::TypeData, plain, &other);  // wrong key
  r.Reply(protocol::TypeData, plain);          // fine, empty payload
  ASSERT_TRUE(testutil::Eventually([&] { return h.Delivered() == 2; }));
  EXPECT_TRUE(r.Silent());
  EXPECT_EQ(h.Delivered(), 2u);
  EXPECT_EQ(h.client->Counters().second, 2u);
}

TEST(TunnelClient, KeyRotationAcceptsTheNewAndThePreviousKeyOnly) {
  Harness h(1);
  h.Start();
  auto& r = *h.relays[0];
  auto k1 = pskCodec(kPSK), k2 = pskCodec("second key 2222"), k3 = pskCodec("third key 33333");
  Bytes plain;
  protocol::AppendData(plain, gameFlow(), Bytes{1});
  Bytes marker;
  protocol::AppendData(marker, Harness::MarkerFlow(), {});
  const protocol::Codec* current = &k1;
  // Whether a reply sealed under k is delivered. A marker under the current key follows it on
  // the same socket and is handled after it: once the marker is in, the reply was decided.
  auto deliveredAfter = [&](const protocol::Codec& k) {
    size_t before = h.Delivered();
    r.Reply(protocol::TypeData, plain, &k);
    r.Reply(protocol::TypeData, marker, current);
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lk(h.mu);
      return h.flows.size() > before && h.flows.back() == Harness::MarkerFlow();
    })) << "the marker under the current key never came";
    return h.Delivered() == before + 2;
  };
  EXPECT_TRUE(deliveredAfter(k1));
  EXPECT_FALSE(deliveredAfter(k2));

  ASSERT_FALSE(h.client->SetCredentials({"second key 2222", {}, {}}));
  current = &k2;
  EXPECT_TRUE(deliveredAfter(k2));
  EXPECT_TRUE(deliveredAfter(k1));

  ASSERT_FALSE(h.client->SetCredentials({"third key 33333", {}, {}}));
  current = &k3;
  EXPECT_TRUE(deliveredAfter(k3));
  EXPECT_TRUE(deliveredAfter(k2));
  EXPECT_FALSE(deliveredAfter(k1));

  // A refused change keeps everything as it was.
  auto e = h.client->SetCredentials({"short", {}, {}});
  EXPECT_TRUE(e.is(protocol::ErrShortPSK));
  EXPECT_TRUE(deliveredAfter(k3));
  EXPECT_TRUE(deliveredAfter(k2));

  // New data is sealed under the newest key; in PSK mode no ticket is sent.
  ASSERT_FALSE(h.client->Send(gameFlow(), Bytes{4}));
  auto g = r.Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->h.Type, protocol::TypeData);
  Bytes out;
  EXPECT_TRUE(k3.Open(out, g->raw));
}

TEST(TunnelClient, TicketCadence) {
  protocol::Credentials cred;
  cred.Ticket = {0xAA, 0xBB, 0xCC, 0xDD};
  cred.Key.fill(0x42);
  Harness h(2, ModeDuplicate, *cred.Codec());
  h.cfg.Credentials = cred;  // ticket mode: no PSK needed
  h.Make();

  std::vector<std::vector<int>> ticketsAt(2);  // per relay: the second of each ticket
  std::vector<uint64_t> lastSeq(2, 0);
  auto drain = [&](int second) {
    // Tickets of a tick are written before its pings, so reading up to the ping sees them.
    for (size_t i = 0; i < 2; ++i) {
      for (;;) {
        auto g = h.relays[i]->Next();
        ASSERT_TRUE(g) << "nothing at second " << second;
        EXPECT_GT(g->h.Seq, lastSeq[i]);
        lastSeq[i] = g->h.Seq;
        if (g->h.Type == protocol::TypeTicket) {
          EXPECT_TRUE(cred.Codec()->VerifyTicket(g->raw, cred.Ticket.size()));
          EXPECT_EQ(Bytes(g->raw.begin() + 20, g->raw.begin() + 24), cred.Ticket);
          ticketsAt[i].push_back(second);
          continue;
        }
        EXPECT_EQ(g->h.Type, protocol::TypePing);
        break;
      }
    }
  };
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread runner([&, ctx = ctx] { h.client->Run(ctx); });
  drain(0);
  for (int s = 1; s <= 25; ++s) {
    h.Advance(1s);
    drain(s);
  }
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ticketsAt[i], (std::vector<int>{0, 10, 20}));

  protocol::Credentials renewed;
  renewed.Ticket = {0x01, 0x02, 0x03};
  renewed.Key.fill(0x17);
  ASSERT_FALSE(h.client->SetCredentials(renewed));
  for (size_t i = 0; i < 2; ++i) {
    auto g = h.relays[i]->Next();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->h.Type, protocol::TypeTicket);
    EXPECT_GT(g->h.Seq, lastSeq[i]);
    EXPECT_TRUE(renewed.Codec()->VerifyTicket(g->raw, renewed.Ticket.size()));
    EXPECT_TRUE(h.relays[i]->Silent());  // one per path
  }
  cancel();
}

TEST(TunnelClient, RttAverageAndPongHandling) {
  Harness h(3);
  auto pings = h.Start();
  int64_t stamp0 = static_cast<int64_t>(getU64(pings[0].plain.data()));
  EXPECT_EQ(pings[0].plain.size(), 9u);
  EXPECT_EQ(pings[0].raw.size(), 57u);
  EXPECT_EQ(pings[2].plain[8], 2);

  h.Advance(80ms);
  h.PongSync(0, pings[0]);
  EXPECT_TRUE(h.AliveAt(0));
  EXPECT_EQ(h.client->Stats()[0].RTT, 80ms);  // the first sample exactly

  // A second pong for the same ping (a new sequence number) changes nothing.
  h.Advance(100ms);
  h.PongSync(0, pings[0]);
  // Dropped pongs: short payload; an index beyond the paths; stamp 0 (an empty ring slot).
  h.relays[1]->Reply(protocol::TypePong, Bytes(pings[1].plain.begin(), pings[1].plain.begin() + 8));
  Bytes badIdx = pings[1].plain;
  badIdx[8] = 7;
  h.relays[1]->Reply(protocol::TypePong, badIdx);
  h.relays[1]->Reply(protocol::TypePong, pingPayload(0, 1));
  // A pong is credited to the path its index names, whatever socket brings it: path 2's ping
  // answered through relay 1.
  h.relays[1]->Reply(protocol::TypePong, pings[2].plain);
  h.Sync(1);
  auto st = h.client->Stats();
  EXPECT_EQ(st[0].RTT, 80ms);
  EXPECT_FALSE(st[1].Alive);
  EXPECT_EQ(st[1].RTT, 0ns);
  EXPECT_EQ(st[2].RTT, 180ms);

  // Next tick: a sample of 40 ms on top of 80 gives 75.
  auto p1 = h.NextTick();
  h.Advance(40ms);
  h.PongSync(0, p1[0]);
  EXPECT_EQ(h.client->Stats()[0].RTT, 75ms);

  // A pong for the very first ping after 30 more pings overwrote it is ignored.
  for (int i = 0; i < 30; ++i) h.NextTick();
  // (All paths were pinged at the same instant, so path 1's first stamp equals path 0's.)
  h.relays[1]->Reply(protocol::TypePong, pingPayload(stamp0, 1));
  h.Sync(1);
  EXPECT_EQ(h.client->Stats()[1].RTT, 0ns);
  EXPECT_FALSE(h.client->Stats()[1].Alive);
}

TEST(TunnelClient, LossAndLivenessTiming) {
  Harness h(1);
  auto p = h.Start();
  // Pings at 0, 1 and 2 s are answered 10 ms later; from 3 s on the path is silent.
  h.Advance(10ms);
  h.PongSync(0, p[0]);
  for (int s = 1; s <= 2; ++s) {
    p = h.NextTick();
    h.Advance(10ms);
    h.PongSync(0, p[0]);
    EXPECT_EQ(h.client->Stats()[0].Loss, 0.0);
  }
  // Last pong at 2.010 s: live until just before 5.010 s.
  h.NextTick();      // 3 s
  h.NextTick();      // 4 s
  p = h.NextTick();  // 5 s
  EXPECT_TRUE(h.AliveAt(0));
  h.Advance(9ms);
  EXPECT_TRUE(h.AliveAt(0));
  h.Advance(1ms);
  EXPECT_FALSE(h.AliveAt(0));
  // At 5.010 s pings 0..3 are at least two intervals old: one of four (the 3-s ping) is lost;
  // those of 4 and 5 s do not count yet.
  EXPECT_DOUBLE_EQ(h.client->Stats()[0].Loss, 0.25);
  h.Advance(490ms);  // 5.5 s
  EXPECT_DOUBLE_EQ(h.client->Stats()[0].Loss, 0.25);
  h.NextTick();  // 6 s: the 4-s ping is settled too
  EXPECT_DOUBLE_EQ(h.client->Stats()[0].Loss, 2.0 / 5.0);
  // Thirty intervals later every ping left in the ring is unanswered.
  for (int s = 7; s <= 35; ++s) h.NextTick();
  EXPECT_DOUBLE_EQ(h.client->Stats()[0].Loss, 1.0);
}

// An exit that restarts answers its port with ICMP port unreachable for a while: the path's
// socket then reports ECONNREFUSED to reads and writes alike. Neither may end the path's
// receive thread or fail a datagram that the other path carried, and the path must come back
// when the far end does.
TEST(TunnelClient, APathRefusedByItsFarEndComesBackAndNeverFailsTheOther) {
  Harness h(2, ModeDuplicate);
  auto pings = h.Start();
  h.Advance(10ms);
  h.PongSync(0, pings[0]);
  h.PongSync(1, pings[1]);
  ASSERT_TRUE(h.AliveAt(0) && h.AliveAt(1));

  net::AddrPort at0 = h.relays[0]->AddrPort();
  h.relays[0].reset();  // nothing listens on path 0's port any more
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // A write on path 0 may return the refusal of the one before it (whether it does depends
    // on which thread reads the error first; the namespace test makes writes fail for sure).
    EXPECT_FALSE(h.client->Send(gameFlow(), Bytes{9}));
    auto g = h.relays[1]->NextOf(protocol::TypeData, 500ms);
    ASSERT_TRUE(g) << "the datagram did not reach the other path";
    // Real time between writes, so the refusals also reach path 0's blocked reader.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(h.client->Counters().first, 20u);

  // The exit is back on the same port. Its numbers continue above what the client has seen.
  h.relays[0] =
      std::make_unique<FakeRelay>(pskCodec(), std::make_shared<std::atomic<uint64_t>>(1000), at0);
  auto p = h.NextTick();
  h.Advance(10ms);
  h.PongSync(0, p[0]);  // delivered through path 0's own receive thread
  h.PongSync(1, p[1]);
  EXPECT_TRUE(h.AliveAt(0));
  EXPECT_EQ(h.SendAndSee(), (std::set<size_t>{0, 1}));
}

TEST(TunnelClient, SendAfterCloseFailsWithTheSocketError) {
  Harness h(2);
  h.Start();
  ASSERT_FALSE(h.client->Send(gameFlow(), Bytes{1}));
  h.client->Close();
  auto e = h.client->Send(gameFlow(), Bytes{1});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(net::udp::ErrClosed)) << e.text();
  EXPECT_EQ(e.text(), "write udp " + h.relays[0]->Addr() + ": use of closed network connection");
  EXPECT_EQ(h.client->Counters().first, 1u);
  h.Stop();
  EXPECT_FALSE(h.runErr);
  EXPECT_TRUE(h.client->Run(core::Context::Background()));  // called once only
}

TEST(TunnelClient, CloseBeforeRunAndRunOnTheSystemClockEndWithTheContext) {
  {
    FakeRelay relay(pskCodec());
    Config cfg;
    cfg.Credentials.PSK = kPSK;
    cfg.Paths = {{"a", relay.Addr(), ""}};
    auto c = Client::New(cfg);
    ASSERT_TRUE(c);
    (*c)->Close();
    EXPECT_FALSE((*c)->Run(core::Context::Background()));  // returns at once
    EXPECT_TRUE(relay.Silent());
  }
  {
    FakeRelay relay(pskCodec());
    Config cfg;
    cfg.Credentials.PSK = kPSK;
    cfg.Paths = {{"a", relay.Addr(), ""}};
    cfg.PingInterval = 1h;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c);
    // Long enough for Run to start its readers and send the first ping on a slow (sanitized)
    // build; the point is that the hour-long timer does not hold Run past it.
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 1s);
    EXPECT_FALSE((*c)->Run(ctx));  // an hour-long timer does not hold it
    EXPECT_TRUE(relay.NextOf(protocol::TypePing));
  }
}

// Tickets are renewed while the game plays: new credentials arrive every few milliseconds while
// other threads send and the paths receive. Every datagram on the wire must be sealed whole
// under one of the keys handed out, every renewal must take, and replies keep arriving.
TEST(TunnelClient, CredentialRenewalRacesSendAndReceive) {
  constexpr int kRenewals = 120;
  std::vector<protocol::Credentials> creds(kRenewals + 1);
  std::vector<protocol::Codec> codecs;
  for (int k = 0; k <= kRenewals; ++k) {
    creds[k].Ticket = Bytes(static_cast<size_t>(4 + k % 7), static_cast<uint8_t>(k));
    creds[k].Key.fill(static_cast<uint8_t>(k + 1));
    codecs.push_back(*creds[k].Codec());
  }
  Harness h(2, ModeDuplicate, codecs[0]);
  h.cfg.Credentials = creds[0];
  h.Start();

  std::atomic<bool> stop{false};
  std::atomic<int> current{0}, sendErrors{0}, renewErrors{0};
  std::atomic<int> data{0}, tickets{0}, foreign{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([&, t] {
        Bytes payload(200, static_cast<uint8_t>(t));
        // Short pauses keep the relays' sockets from overflowing the whole time.
        for (int n = 1; !stop.load(); ++n) {
          if (h.client->Send(gameFlow(), payload)) ++sendErrors;
          if (n % 32 == 0) std::this_thread::sleep_for(100us);
        }
      });
    }
    for (size_t r = 0; r < h.relays.size(); ++r) {
      ts.emplace_back([&, r] {
        auto& relay = *h.relays[r];
        Bytes plain, reply;
        protocol::AppendData(reply, gameFlow(), Bytes{9, 9});
        while (!stop.load()) {
          auto g = relay.Next(20ms);
          if (!g) continue;
          const int cur = current.load();
          bool known = false;
          // The renewal under way may already seal before `current` says so.
          for (int k = std::min(cur + 1, kRenewals); k >= 0 && !known; --k) {
            plain.clear();
            known = g->h.Type == protocol::TypeTicket
                        ? codecs[k].VerifyTicket(g->raw, creds[k].Ticket.size())
                        : static_cast<bool>(codecs[k].Open(plain, g->raw));
          }
          if (!known) ++foreign;
          ++(g->h.Type == protocol::TypeTicket ? tickets : data);
          relay.Reply(protocol::TypeData, reply, &codecs[cur]);
        }
      });
    }
    for (int k = 1; k <= kRenewals; ++k) {
      if (h.client->SetCredentials(creds[k])) ++renewErrors;
      current.store(k);
      std::this_thread::sleep_for(2ms);
    }
    stop.store(true);
  }
  h.Stop();
  EXPECT_EQ(renewErrors.load(), 0);
  EXPECT_EQ(sendErrors.load(), 0);
  EXPECT_EQ(foreign.load(), 0) << "a datagram sealed under no key that was handed out";
  // Loopback drops what a full socket cannot take (many datagrams on a slow, instrumented
  // build), so only the presence of traffic is certain, not how much of it or of which type.
  EXPECT_GT(data.load() + tickets.load(), 0);
  EXPECT_GT(h.Delivered(), 0u) << "replies under the current key keep arriving";
}

}  // namespace
}  // namespace vb::tunnel
