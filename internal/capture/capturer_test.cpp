// The capturer on the in-memory diversion driver, with fake socket-owner tables, a fake process
// lookup, a fake clock and a tunnel that records what it is given.
#include "internal/capture/capturer.h"

#include "internal/capture/dns.h"
#include "internal/capture/packet.h"
#include "internal/capture/testing.h"
#include "internal/core/log_capture.h"
#include "internal/testutil/testutil.h"

#include "internal/windivert/sim.h"
#include "internal/windivert/testing.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace vb::capture {
namespace {

using namespace std::chrono_literals;
namespace wt = windivert::testing;

constexpr uint32_t kGamePID = 1000, kOtherPID = 2000, kSelfPID = 3000;

class RecordingTunnel : public Tunnel {
 public:
  core::Error Send(const protocol::Flow& f, std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    sent.push_back({f, {p.begin(), p.end()}});
    return fail;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  std::mutex mu;
  std::vector<std::pair<protocol::Flow, std::vector<uint8_t>>> sent;
  core::Error fail;
};

class Fixture : public ::testing::Test {
 protected:
  // Port 5000 is the game's, 6000 another program's, 7000 our own, 8000 the system's.
  Fixture() {
    machine_.Start(kGamePID, "c:\\games\\x\\game.exe");
    machine_.Start(kOtherPID, "/usr/bin/firefox");
    machine_.Start(kSelfPID, "/opt/vorna/game.exe");
    machine_.Start(4, "c:\\system\\game.exe");
    machine_.Bind(Proto::UDP, 5000, kGamePID);
    machine_.Bind(Proto::UDP, 6000, kOtherPID);
    machine_.Bind(Proto::UDP, 7000, kSelfPID);
    machine_.Bind(Proto::UDP, 8000, 4);
  }

  CaptureConfig config() {
    CaptureConfig cfg;
    cfg.Processes = {"Game.exe"};
    cfg.Driver = &net_;
    cfg.Clock = &clk_;
    cfg.SelfPID = kSelfPID;
    cfg.Logger = core::Logger(logs_, core::Level::Debug);
    cfg.Sockets = &machine_;
    cfg.AllowProxyInFirewall = [](uint16_t) { return core::Error(); };
    cfg.RemoveProxyFromFirewall = [](uint16_t) {};
    return cfg;
  }

  void start(CaptureConfig cfg) {
    auto c = Capturer::New(std::move(cfg));
    ASSERT_TRUE(c) << c.error().text();
    cap_ = std::move(*c);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx] { runErr_ = cap_->Run(ctx, tun_); });
    ASSERT_TRUE(net_.WaitReceivers(1));
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (cap_) {
      EXPECT_FALSE(cap_->Close());
    }
  }

  // Feeds one outbound packet and waits until the capture loop is back waiting for the next.
  void feed(const std::vector<uint8_t>& pkt, uint32_t ifIdx = 1) {
    net_.Outbound(pkt, ifIdx);
    for (int i = 0; i < 500 && net_.Queued() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(net_.Queued(), 0u);
    ASSERT_TRUE(net_.WaitReceivers(1));
  }

  // Waits until as many ports are game ports (a decision made on the owner thread).
  bool activePorts(int n) {
    for (int i = 0; i < 2000; ++i) {
      if (cap_->ActivePorts() == n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // true: tunnelled; false: passed on unchanged. A new port's packet waits for the owner
  // thread's decision, so the answer is waited for.
  bool tunnelled(const std::vector<uint8_t>& pkt, uint32_t ifIdx = 1) {
    size_t before = tun_.count(), wire = net_.Wire().size();
    feed(pkt, ifIdx);
    EXPECT_TRUE(
        testutil::Eventually([&] { return tun_.count() > before || net_.Wire().size() > wire; }));
    // The owner thread lets a new port's packets go before it hands the port back to the capture
    // loop; a packet fed in between would wait with them instead of meeting the loop's checks.
    uint16_t port = static_cast<uint16_t>(pkt[20] << 8 | pkt[21]);
    EXPECT_TRUE(testutil::Eventually([&] { return !cap_->Deciding(port); }));
    if (tun_.count() > before) return true;
    EXPECT_EQ(net_.Wire().size(), wire + 1);
    EXPECT_EQ(net_.Wire().back().data, pkt);  // unchanged
    return false;
  }

  windivert::sim::Network net_;
  core::FakeClock clk_;
  RecordingTunnel tun_;
  std::shared_ptr<core::LogCapture> logs_ = std::make_shared<core::LogCapture>();
  std::mutex mu_;
  testing::FakeSockets machine_;
  // When set, owner look-ups announce themselves and wait for the gate.
  void gateLookUps() {
    lookUpEntered_ = std::make_unique<std::latch>(1);
    lookUpGate_ = std::make_unique<std::latch>(1);
    machine_.OnPortLookup = [this](Proto, uint16_t) {
      if (!gateUsed_.exchange(true)) {
        lookUpEntered_->count_down();
        lookUpGate_->wait();
      }
    };
  }
  std::unique_ptr<std::latch> lookUpGate_, lookUpEntered_;
  std::atomic<bool> gateUsed_{false};
  std::unique_ptr<Capturer> cap_;
  core::CancelFunc cancel_;
  std::jthread runner_;
  core::Error runErr_;
};

std::vector<uint8_t> udp(uint16_t sport, const std::string& dst, uint16_t dport = 27015,
                         uint16_t frag = 0) {
  return wt::UDP4("192.168.1.10", sport, dst, dport, {1, 2, 3, 4}, frag);
}

TEST_F(Fixture, DivertDecision) {
  auto cfg = config();
  cfg.Except = {*net::Prefix::Parse("9.9.9.0/24")};
  start(cfg);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool tunnelled;
  } cases[] = {
      {"game port to a public server", udp(5000, "8.8.8.8"), true},
      {"don't-fragment is fine", udp(5000, "8.8.8.8", 27015, 0x4000), true},
      {"more fragments", udp(5000, "8.8.8.8", 27015, 0x2000), false},
      {"fragment offset", udp(5000, "8.8.8.8", 27015, 0x0001), false},
      {"UDP length below 8",
       [] {
         auto p = udp(5000, "8.8.8.8");
         p[25] = 7;
         return p;
       }(),
       false},
      {"UDP length past IP",
       [] {
         auto p = udp(5000, "8.8.8.8");
         p[25] = 40;
         return p;
       }(),
       false},
      {"not routable (TEST-NET-1)", udp(5000, "192.0.2.5"), false},
      {"not routable (benchmark range)", udp(5000, "198.18.0.1"), false},
      {"in Except", udp(5000, "9.9.9.9"), false},
      {"other program", udp(6000, "8.8.8.8"), false},
      {"our own process", udp(7000, "8.8.8.8"), false},
      {"pid 4", udp(8000, "8.8.8.8"), false},
      {"port with no owner", udp(9000, "8.8.8.8"), false},
      {"not IPv4/UDP at all", wt::TCP4("192.168.1.10", 5000, "8.8.8.8", 80, wt::kSYN), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tunnelled(c.pkt), c.tunnelled);
  }
  std::lock_guard lk(tun_.mu);
  ASSERT_GE(tun_.sent.size(), 1u);
  EXPECT_EQ(tun_.sent[0].first.Remote, *net::AddrPort::Parse("8.8.8.8:27015"));
  EXPECT_EQ(tun_.sent[0].first.LocalPort, 5000);
  EXPECT_EQ(tun_.sent[0].second, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(Fixture, OnlyListLimitsDestinations) {
  auto cfg = config();
  cfg.Only = {*net::Prefix::Parse("5.0.0.0/8")};
  cfg.Except = {*net::Prefix::Parse("5.5.0.0/16")};
  start(cfg);
  EXPECT_TRUE(tunnelled(udp(5000, "5.1.2.3")));
  EXPECT_FALSE(tunnelled(udp(5000, "6.1.2.3")));
  EXPECT_FALSE(tunnelled(udp(5000, "5.5.1.1")));
}

TEST_F(Fixture, RecheckPeriodsAndSetProcesses) {
  start(config());
  EXPECT_FALSE(tunnelled(udp(6000, "8.8.8.8")));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  machine_.Bind(Proto::UDP, 5000, kOtherPID);  // the ports change hands
  machine_.Bind(Proto::UDP, 6000, kGamePID);
  clk_.Advance(2s);  // exactly 2 s: decisions stand
  EXPECT_FALSE(tunnelled(udp(6000, "8.8.8.8")));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  clk_.Advance(1ms);
  // Past 2 s the non-game port is asked again on the owner thread; this packet goes by the
  // last answer, the packets after the new answer by that.
  EXPECT_FALSE(tunnelled(udp(6000, "8.8.8.8")));
  ASSERT_TRUE(activePorts(2));
  EXPECT_TRUE(tunnelled(udp(6000, "8.8.8.8")));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));  // a game port keeps its decision for 30 s
  clk_.Advance(27s);                             // 29.001 s since port 5000 was decided
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  clk_.Advance(1s);
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  ASSERT_TRUE(activePorts(1));
  EXPECT_FALSE(tunnelled(udp(5000, "8.8.8.8")));
  // SetProcesses makes every port decide anew on its very next packet.
  EXPECT_FALSE(cap_->SetProcesses({"firefox"}, {}));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  EXPECT_FALSE(tunnelled(udp(6000, "8.8.8.8")));
  EXPECT_EQ(cap_->ActivePorts(), 1);
  EXPECT_TRUE(logs_->Has("msg=UDP-порт port=6000 tunneled=true"));
}

TEST_F(Fixture, OwnerTableUnavailable) {
  start(config());
  machine_.Fail(core::Error::New("нет таблицы"));
  EXPECT_FALSE(tunnelled(udp(5000, "8.8.8.8")));
  EXPECT_TRUE(logs_->Has("не удалось получить таблицу сокетов"));
  machine_.Fail(core::Error());
  EXPECT_FALSE(tunnelled(udp(5000, "8.8.8.8")));  // still "not game" for 2 s
  clk_.Advance(2s + 1ms);
  EXPECT_FALSE(tunnelled(udp(5000, "8.8.8.8")));  // asked again meanwhile
  ASSERT_TRUE(activePorts(1));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
}

TEST_F(Fixture, WithoutALoggerLinesGoToTheProcessDefault) {
  auto lines = std::make_shared<core::LogCapture>();
  auto before = core::DefaultLogger();
  core::SetDefaultLogger(core::Logger(lines, core::Level::Debug));
  auto cfg = config();
  cfg.Logger.reset();
  start(std::move(cfg));
  core::SetDefaultLogger(before);  // the capturer keeps the logger it was built with
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  EXPECT_TRUE(lines->Has("msg=UDP-порт port=5000 tunneled=true"));
}

TEST_F(Fixture, ReceiveErrorsEndRunExceptAPacketTooLargeForTheBuffer) {
  start(config());
  // The too-large packet went on past the handle; the loop only receives again.
  net_.FailRecv(windivert::MakeSysError(windivert::ErrInsufficientBuffer, "буфер меньше пакета"));
  std::this_thread::sleep_for(5ms);
  net_.FailRecv(core::Error());
  ASSERT_TRUE(net_.WaitReceivers(1));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  // Any other failure ends Run with it.
  net_.FailRecv(core::Error::New("очередь пропала"));
  runner_.join();
  EXPECT_EQ(runErr_.text(), "приём пакетов: очередь пропала");
}

TEST_F(Fixture, ASlowOwnerLookUpHoldsUpOnlyItsOwnPort) {
  start(config());
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  machine_.Bind(Proto::UDP, 5001, kGamePID);  // the game opens a second port
  gateLookUps();
  auto numbered = [](uint16_t port, uint8_t n) {
    return wt::UDP4("192.168.1.10", port, "8.8.8.8", 27015, {n});
  };
  // Another program's new port: its look-up hangs, and its packets wait aside.
  net_.Outbound(numbered(6001, 1));
  lookUpEntered_->wait();
  size_t wire = net_.Wire().size();
  feed(numbered(6001, 2));
  // The game's known port goes on meanwhile, both ways; its new port waits its turn.
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  feed(numbered(5001, 1));
  feed(numbered(5001, 2));
  auto reply = std::async(std::launch::async, [&] {
    cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 5000}, std::vector<uint8_t>{9});
    return cap_->ActivePorts();
  });
  // A deadline only so that a regression fails instead of hanging.
  EXPECT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(net_.Wire().size(), wire);
  EXPECT_EQ(tun_.count(), 2u);
  lookUpGate_->count_down();
  EXPECT_EQ(reply.get(), 1);
  EXPECT_TRUE(net_.WaitInjected(1));
  // Once decided, every waiting packet leaves by the answer, in the order it came.
  feed(numbered(5001, 3));
  ASSERT_TRUE(testutil::Eventually([&] { return tun_.count() == 5u; }));
  ASSERT_TRUE(testutil::Eventually([&] { return net_.Wire().size() == wire + 2; }));
  auto out = net_.Wire();
  EXPECT_EQ(out[wire].data, numbered(6001, 1));
  EXPECT_EQ(out[wire + 1].data, numbered(6001, 2));
  std::lock_guard lk(tun_.mu);
  for (uint8_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(tun_.sent[1 + n].first.LocalPort, 5001);
    EXPECT_EQ(tun_.sent[1 + n].second, std::vector<uint8_t>{n});
  }
}

TEST_F(Fixture, PacketsWaitingForADecisionAreBounded) {
  start(config());
  gateLookUps();
  net_.Outbound(udp(6001, "8.8.8.8"));
  lookUpEntered_->wait();
  // A hung look-up with a program flooding new ports: what waits stays bounded.
  for (uint16_t i = 0; i < 1100; ++i)
    net_.Outbound(udp(static_cast<uint16_t>(10000 + i), "8.8.8.8"));
  ASSERT_TRUE(testutil::Eventually([&] { return net_.Queued() == 0; }));
  EXPECT_TRUE(logs_->Has("слишком много пакетов ждут решения"));
  lookUpGate_->count_down();
  // 1,024 waited and leave; the rest were dropped rather than kept.
  ASSERT_TRUE(testutil::Eventually([&] { return net_.Wire().size() == 1024u; }, 20s));
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
}

TEST_F(Fixture, TheGameNeverWaitsForTheRecheckOfItsPort) {
  start(config());
  EXPECT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  gateLookUps();
  clk_.Advance(30s + 1ms);
  // The decision has aged: the owner thread asks again and its look-up hangs. The game's
  // packets keep going through the tunnel by the last answer, and replies reach the game.
  net_.Outbound(udp(5000, "8.8.8.8"));
  lookUpEntered_->wait();
  auto game = std::async(std::launch::async, [&] {
    bool more = tunnelled(udp(5000, "8.8.8.8")) && tunnelled(udp(5000, "8.8.8.8"));
    cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 5000}, std::vector<uint8_t>{9});
    return more;
  });
  EXPECT_EQ(game.wait_for(5s), std::future_status::ready);
  lookUpGate_->count_down();
  EXPECT_TRUE(game.get());
  EXPECT_EQ(tun_.count(), 4u);
  EXPECT_TRUE(net_.WaitInjected(1));
}

TEST_F(Fixture, InjectionBuildsRepliesFromTheServer) {
  start(config());
  windivert::Address seen;
  seen.bits = windivert::Address::kOutboundBit | windivert::Address::kImpostorBit | 0x5;
  ASSERT_TRUE(tunnelled(udp(5000, "8.8.8.8"), 7));
  cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 5000}, std::vector<uint8_t>{9, 9});
  ASSERT_TRUE(net_.WaitInjected(1));
  auto inj = net_.Injected()[0];
  UDP4 u;
  ASSERT_TRUE(parseUDP4(inj.data, u));
  EXPECT_EQ(u.src, *net::AddrPort::Parse("8.8.8.8:27015"));
  EXPECT_EQ(u.dst, *net::AddrPort::Parse("192.168.1.10:5000"));
  EXPECT_EQ(inj.data[4], 0);
  EXPECT_EQ(inj.data[5], 1);  // first identification is 1
  EXPECT_FALSE(inj.addr.Outbound());
  EXPECT_EQ(inj.addr.IfIdx(), 7u);  // the interface the game's packet left by
  // A port never seen as a game port gets nothing.
  cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 6000}, std::vector<uint8_t>{1});
  // A port that stopped being a game port still receives.
  ASSERT_FALSE(cap_->SetProcesses({"other.exe"}, {}));
  EXPECT_FALSE(tunnelled(udp(5000, "8.8.8.8")));
  cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 5000}, std::vector<uint8_t>{1});
  ASSERT_TRUE(net_.WaitInjected(2));
  EXPECT_EQ(net_.Injected().size(), 2u);
}

TEST_F(Fixture, IdentificationWraps) {
  start(config());
  ASSERT_TRUE(tunnelled(udp(5000, "8.8.8.8")));
  for (int i = 0; i < 65537; ++i) {
    cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 5000}, std::vector<uint8_t>{1});
  }
  ASSERT_TRUE(net_.WaitInjected(65537));
  auto inj = net_.Injected();
  auto id = [&](size_t i) { return (inj[i].data[4] << 8) | inj[i].data[5]; };
  EXPECT_EQ(id(0), 1);
  EXPECT_EQ(id(65534), 65535);
  EXPECT_EQ(id(65535), 0);
  EXPECT_EQ(id(65536), 1);
}

TEST_F(Fixture, AddressCopiedWithOnlyOutboundCleared) {
  start(config());
  ASSERT_TRUE(tunnelled(udp(5000, "8.8.8.8"), 3));
  cap_->Inject({*net::AddrPort::Parse("8.8.8.8:27015"), 5000}, std::vector<uint8_t>{1});
  ASSERT_TRUE(net_.WaitInjected(1));
  auto a = net_.Injected()[0].addr;
  EXPECT_FALSE(a.Outbound());
  EXPECT_EQ(a.IfIdx(), 3u);
}

// DNS: id 0x1234, one question "a.ru" of the given type.
std::vector<uint8_t> dnsQ(uint16_t sport, const std::string& server, uint16_t type) {
  std::vector<uint8_t> q = {0x12,
                            0x34,
                            0x01,
                            0x00,
                            0,
                            1,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            1,
                            'a',
                            2,
                            'r',
                            'u',
                            0,
                            static_cast<uint8_t>(type >> 8),
                            static_cast<uint8_t>(type),
                            0,
                            1};
  return wt::UDP4("192.168.1.10", sport, server, 53, q);
}

TEST_F(Fixture, DNSTimeline) {
  auto cfg = config();
  cfg.DNS = *net::AddrPort::Parse("1.1.1.1:53");
  start(cfg);
  EXPECT_TRUE(tunnelled(dnsQ(40000, "192.168.1.1", 1)));  // 0 s: tunnelled, wait starts
  clk_.Advance(2s);
  EXPECT_TRUE(tunnelled(dnsQ(40001, "192.168.1.1", 1)));  // 2 s: tunnelled
  clk_.Advance(1500ms);
  EXPECT_FALSE(tunnelled(dnsQ(40002, "192.168.1.1", 1)));  // 3.5 s: bypass until 33.5 s
  EXPECT_EQ(logs_->CountOf("резолвер через сервер не отвечает"), 1u);
  clk_.Advance(6500ms);
  EXPECT_FALSE(tunnelled(dnsQ(40003, "192.168.1.1", 1)));  // 10 s: direct
  feed(dnsQ(40004, "192.168.1.1", DNSTypeAAAA));           // AAAA: answered locally even in bypass
  EXPECT_TRUE(net_.WaitInjected(1));
  clk_.Advance(24s);
  EXPECT_TRUE(tunnelled(dnsQ(40005, "192.168.1.1", 1)));  // 34 s: tunnelled, fresh wait
  clk_.Advance(3s);
  EXPECT_TRUE(tunnelled(dnsQ(40006, "192.168.1.1", 1)));  // 37 s: exactly 3 s, still waiting
  EXPECT_EQ(logs_->CountOf("резолвер через сервер не отвечает"), 1u);
  std::lock_guard lk(tun_.mu);
  EXPECT_EQ(tun_.sent.back().first.Remote, *net::AddrPort::Parse("1.1.1.1:53"));
  EXPECT_EQ(tun_.sent.back().first.LocalPort, 40006);
}

TEST_F(Fixture, DNSAnswersAndNonQueries) {
  auto cfg = config();
  cfg.DNS = *net::AddrPort::Parse("1.1.1.1:53");
  start(cfg);
  // A response travelling out (QR set) is not a query: passed on directly.
  auto resp = dnsQ(40000, "8.8.8.8", 1);
  resp[30] |= 0x80;
  EXPECT_FALSE(tunnelled(resp));
  // The AAAA answer comes from the server the application asked, with its address record.
  feed(dnsQ(40010, "192.168.1.1", DNSTypeAAAA), 4);
  ASSERT_TRUE(net_.WaitInjected(1));
  auto a = net_.Injected()[0];
  UDP4 u;
  ASSERT_TRUE(parseUDP4(a.data, u));
  EXPECT_EQ(u.src, *net::AddrPort::Parse("192.168.1.1:53"));
  EXPECT_EQ(u.dst, *net::AddrPort::Parse("192.168.1.10:40010"));
  EXPECT_EQ(u.payload[2], 0x81);
  EXPECT_EQ(u.payload[3], 0x80);
  EXPECT_EQ(a.addr.IfIdx(), 4u);
  // Two queries in flight from one port: the first answer uses the later query's addresses,
  // the second answer is dropped.
  feed(dnsQ(40020, "192.168.1.1", 1));
  feed(dnsQ(40020, "10.0.0.53", 1));
  protocol::Flow fromResolver{*net::AddrPort::Parse("1.1.1.1:53"), 40020};
  cap_->Inject(fromResolver, std::vector<uint8_t>(20, 7));
  cap_->Inject(fromResolver, std::vector<uint8_t>(20, 8));
  ASSERT_TRUE(net_.WaitInjected(2));
  std::this_thread::sleep_for(20ms);
  auto inj = net_.Injected();
  ASSERT_EQ(inj.size(), 2u);
  ASSERT_TRUE(parseUDP4(inj[1].data, u));
  EXPECT_EQ(u.src, *net::AddrPort::Parse("10.0.0.53:53"));
  EXPECT_EQ(u.payload[0], 7);
}

TEST_F(Fixture, DNSOffNeverTouchesPort53) {
  start(config());
  // From the game's own port: only the filter keeps the query away from the tunnel.
  feed(dnsQ(5000, "8.8.8.8", 1));  // type A
  EXPECT_EQ(tun_.count(), 0u);
  EXPECT_TRUE(net_.Injected().empty());
  EXPECT_EQ(net_.Wire().size(), 1u);
}

TEST_F(Fixture, NewChecks) {
  net_.SetElevated(false);
  auto c = Capturer::New(config());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "нужны права на перехват пакетов (CAP_NET_ADMIN и CAP_NET_RAW)");
  net_.SetElevated(true);
  auto cfg = config();
  cfg.TCPProcesses = {"game.exe"};
  c = Capturer::New(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "для перехвата TCP нужен Streams");
}

}  // namespace
}  // namespace vb::capture
