// TCP redirection on the in-memory driver: which packets are turned towards the proxy, what
// the proxy's answers become, who the proxy turns away, and how starting and stopping treat
// the firewall rule and the callers waiting on the capturer.
#include "internal/capture/capturer.h"

#include "internal/capture/packet.h"
#include "internal/capture/testing.h"
#include "internal/core/log_capture.h"
#include "internal/net/tcp.h"
#include "internal/windivert/sim.h"
#include "internal/windivert/testing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>

namespace vb::capture {
namespace {

using namespace std::chrono_literals;
namespace wt = windivert::testing;

class NullTunnel : public Tunnel {
 public:
  core::Error Send(const protocol::Flow&, std::span<const uint8_t>) override { return {}; }
};

class CountingDialer : public StreamDialer {
 public:
  core::Result<std::unique_ptr<net::Conn>> DialStream(const core::Context&,
                                                      const net::AddrPort&) override {
    ++dials;
    return core::Fail(core::Error::New("нет выхода"));
  }
  std::atomic<int> dials{0};
};

class TCPFixture : public ::testing::Test {
 protected:
  TCPFixture() {
    machine_.Start(1000, "c:\\games\\game.exe");
    machine_.Start(2000, "/usr/bin/other");
    machine_.Bind(Proto::TCP, 5000, 1000);
    machine_.Bind(Proto::TCP, 6000, 2000);
  }

  CaptureConfig config(std::vector<std::string> tcpProcs = {"game.exe"}) {
    CaptureConfig cfg;
    cfg.Processes = {"game.exe"};
    cfg.TCPProcesses = std::move(tcpProcs);
    cfg.Streams = &dialer_;
    cfg.Driver = &net_;
    cfg.Clock = &clk_;
    cfg.SelfPID = 3000;
    cfg.Sockets = &machine_;
    cfg.Logger = core::Logger(logs_, core::Level::Debug);
    cfg.AllowProxyInFirewall = [this](uint16_t port) {
      ++firewallCalls_;
      std::lock_guard lk(mu_);
      opened_.push_back(port);
      return core::Error();
    };
    cfg.RemoveProxyFromFirewall = [this](uint16_t port) {
      std::lock_guard lk(mu_);
      removed_.push_back(port);
    };
    return cfg;
  }

  void start(std::vector<std::string> tcpProcs = {"game.exe"}) { start(config(tcpProcs)); }

  void start(CaptureConfig cfg) {
    bool tcp = !cfg.TCPProcesses.empty();
    auto c = Capturer::New(std::move(cfg));
    ASSERT_TRUE(c) << c.error().text();
    cap_ = std::move(*c);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx = ctx] { (void)cap_->Run(ctx, tun_); });
    ASSERT_TRUE(net_.WaitReceivers(1));
    if (tcp) {
      for (int i = 0; i < 500 && !net_.WaitReceivers(2, 1ms); ++i) {}
    }
    handles_ = net_.OpenHandles();
  }

  std::vector<uint16_t> openedPorts() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::vector<uint16_t> removedPorts() {
    std::lock_guard lk(mu_);
    return removed_;
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (cap_) (void)cap_->Close();
  }

  void feed(const std::vector<uint8_t>& pkt) {
    net_.Outbound(pkt);
    for (int i = 0; i < 500 && net_.Queued() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(net_.WaitReceivers(handles_));
  }

  windivert::sim::Network net_;
  testing::FakeSockets machine_;
  core::FakeClock clk_;
  NullTunnel tun_;
  CountingDialer dialer_;
  std::atomic<int> firewallCalls_{0};
  std::shared_ptr<core::LogCapture> logs_ = std::make_shared<core::LogCapture>();
  std::mutex mu_;
  std::vector<uint16_t> opened_, removed_;  // guarded by mu
  std::unique_ptr<Capturer> cap_;
  core::CancelFunc cancel_;
  std::jthread runner_;
  size_t handles_ = 1;
};

TEST_F(TCPFixture, SynOfAGameIsTurnedToTheProxyAndAnswersComeBack) {
  start();
  ASSERT_EQ(handles_, 2u);
  uint16_t P = cap_->ProxyPort();
  ASSERT_NE(P, 0);
  EXPECT_EQ(firewallCalls_, 1);
  feed(wt::TCP4("192.168.1.10", 5000, "8.8.8.8", 443, wt::kSYN));
  ASSERT_TRUE(net_.WaitInjected(1));
  TCP4 t;
  auto in = net_.Injected()[0];
  ASSERT_TRUE(parseTCP4(in.data, t));
  EXPECT_EQ(t.src, *net::AddrPort::Parse("8.8.8.8:5000"));
  EXPECT_EQ(t.dst, net::AddrPort({*net::Addr::Parse("192.168.1.10"), P}));
  EXPECT_FALSE(in.addr.Outbound());
  // The checksums were recomputed: recomputing again changes nothing.
  auto again = in.data;
  ASSERT_FALSE(windivert::CalcChecksums(again, nullptr));
  EXPECT_EQ(again, in.data);
  // The proxy's answer goes back to the game as if from the server's real port.
  feed(wt::TCP4("192.168.1.10", P, "8.8.8.8", 5000, wt::kSYN | wt::kACK));
  ASSERT_TRUE(net_.WaitInjected(2));
  ASSERT_TRUE(parseTCP4(net_.Injected()[1].data, t));
  EXPECT_EQ(t.src, *net::AddrPort::Parse("8.8.8.8:443"));
  EXPECT_EQ(t.dst, *net::AddrPort::Parse("192.168.1.10:5000"));
  // Later packets of the connection follow the entry.
  feed(wt::TCP4("192.168.1.10", 5000, "8.8.8.8", 443, wt::kACK));
  ASSERT_TRUE(net_.WaitInjected(3));
}

TEST_F(TCPFixture, PacketsLeftAlone) {
  start();
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"SYN+ACK creates no entry",
       wt::TCP4("192.168.1.10", 5000, "8.8.8.8", 443, wt::kSYN | wt::kACK)},
      {"connection older than redirection",
       wt::TCP4("192.168.1.10", 5000, "8.8.8.8", 443, wt::kACK)},
      {"SYN of an unselected program", wt::TCP4("192.168.1.10", 6000, "8.8.8.8", 443, wt::kSYN)},
      {"SYN to a non-routable server", wt::TCP4("192.168.1.10", 5000, "198.18.0.1", 443, wt::kSYN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t wire = net_.Wire().size();
    feed(c.pkt);
    ASSERT_TRUE(net_.WaitWire(wire + 1));
    EXPECT_EQ(net_.Wire().back().data, c.pkt);
    EXPECT_EQ(cap_->NAT()->size(), 0u);
  }
  EXPECT_TRUE(net_.Injected().empty());
}

TEST_F(TCPFixture, StrangerReachingTheProxyIsReset) {
  start();
  uint16_t P = cap_->ProxyPort();
  auto c = net::Dial(core::Context::Background(), {*net::Addr::Parse("127.0.0.1"), P});
  if (!c) {
    // The reset can beat the end of the handshake on loopback.
    EXPECT_NE(c.error().text().find("сброшено"), std::string::npos) << c.error().text();
    return;
  }
  std::array<uint8_t, 16> buf{};
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto r = (*c)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err.is(net::ErrTimeout));
  EXPECT_EQ(dialer_.dials, 0);  // turned away before any stream is dialled
}

TEST_F(TCPFixture, NoTCPListMeansNoHandleNoProxyNoFirewall) {
  start(config({}));
  EXPECT_EQ(handles_, 1u);
  EXPECT_EQ(cap_->ProxyPort(), 0);
  EXPECT_EQ(firewallCalls_, 0);
  // Selecting a TCP program later starts redirection.
  ASSERT_FALSE(cap_->SetProcesses({"game.exe"}, {"game.exe"}));
  EXPECT_NE(cap_->ProxyPort(), 0);
  EXPECT_EQ(net_.OpenHandles(), 2u);
}

TEST_F(TCPFixture, NothingStartsAgainAfterStop) {
  start(config({}));
  cancel_();
  runner_.join();
  ASSERT_FALSE(cap_->SetProcesses({"game.exe"}, {"game.exe"}));
  EXPECT_EQ(cap_->ProxyPort(), 0);
  EXPECT_EQ(net_.OpenHandles(), 1u);
}

TEST_F(TCPFixture, JanitorExpiresIdleEntries) {
  start();
  feed(wt::TCP4("192.168.1.10", 5000, "8.8.8.8", 443, wt::kSYN));
  ASSERT_EQ(cap_->NAT()->size(), 1u);
  // Janitor ticks every 5 s; an entry unused for more than 30 s goes at the next tick.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clk_.WaitForSleepers(1));
    clk_.Advance(5s);
  }
  ASSERT_TRUE(clk_.WaitForSleepers(1));
  EXPECT_EQ(cap_->NAT()->size(), 1u);  // 30 s exactly: kept
  clk_.Advance(5s);
  ASSERT_TRUE(clk_.WaitForSleepers(1));
  for (int i = 0; i < 200 && cap_->NAT()->size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cap_->NAT()->size(), 0u);
}

TEST_F(TCPFixture, FailedHandleLeavesNoFirewallRuleAndRunWarns) {
  // At Run's start: the session goes on without TCP and says so.
  auto cfg = config();
  auto c = Capturer::New(std::move(cfg));
  ASSERT_TRUE(c) << c.error().text();
  cap_ = std::move(*c);
  net_.FailOpen(core::Error::New("очередь занята"));
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  runner_ = std::jthread([this, ctx = ctx] { (void)cap_->Run(ctx, tun_); });
  ASSERT_TRUE(net_.WaitReceivers(1));
  for (int i = 0; i < 500 && removedPorts().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logs_->Has("перехват TCP не запущен")) << logs_->Text();
  EXPECT_EQ(cap_->ProxyPort(), 0);
  ASSERT_EQ(openedPorts().size(), 1u);
  EXPECT_EQ(removedPorts(), openedPorts());
  // Later, from SetProcesses: the caller gets the error, the rule goes again.
  EXPECT_TRUE(cap_->SetProcesses({"game.exe"}, {"game.exe"}));
  ASSERT_EQ(openedPorts().size(), 2u);
  EXPECT_EQ(removedPorts(), openedPorts());
  // Once the driver recovers, redirection starts.
  net_.FailOpen(core::Error());
  ASSERT_FALSE(cap_->SetProcesses({"game.exe"}, {"game.exe"}));
  EXPECT_NE(cap_->ProxyPort(), 0);
}

TEST_F(TCPFixture, FailedStreamIsWarnedAndTheGameReset) {
  start();
  uint16_t P = cap_->ProxyPort();
  ASSERT_NE(P, 0);
  // A client on loopback stands for the game whose SYN the packet side turned around.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint16_t lp = ntohs(a.sin_port);
  ASSERT_TRUE(cap_->NAT()->add({*net::Addr::Parse("127.0.0.1"), lp}, 443, clk_.Now()));
  a.sin_port = htons(P);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n = recv(fd, &b, 1, 0);
  int err = errno;
  close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, ECONNRESET);  // reset, not an orderly close and not a timeout
  EXPECT_EQ(dialer_.dials, 1);
  EXPECT_TRUE(logs_->Has("TCP игры: не удалось открыть поток через туннель")) << logs_->Text();
  EXPECT_TRUE(logs_->Has("127.0.0.1:443")) << logs_->Text();
}

TEST_F(TCPFixture, SlowFirewallStepsBlockNeitherQueriesNorCancel) {
  std::latch allowEntered(1), allowGo(1), removeEntered(1), removeGo(1);
  auto cfg = config({});
  cfg.AllowProxyInFirewall = [&](uint16_t) {
    allowEntered.count_down();
    allowGo.wait();
    return core::Error();
  };
  cfg.RemoveProxyFromFirewall = [&](uint16_t) {
    removeEntered.count_down();
    removeGo.wait();
  };
  start(std::move(cfg));
  auto starting = std::async(std::launch::async,
                             [&] { return cap_->SetProcesses({"game.exe"}, {"game.exe"}); });
  allowEntered.wait();
  // While iptables runs for the start, the snapshot's questions are answered at once. A
  // deadline only so that a regression fails instead of hanging.
  auto q = std::async(std::launch::async, [&] { return cap_->ActiveTCP() + cap_->ProxyPort(); });
  EXPECT_EQ(q.wait_for(5s), std::future_status::ready);
  allowGo.count_down();
  EXPECT_FALSE(starting.get());
  ASSERT_NE(cap_->ProxyPort(), 0);
  // Cancelling does none of the stopping on the cancelling thread.
  auto cancelled = std::async(std::launch::async, [&] { cancel_(); });
  EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  removeEntered.wait();
  q = std::async(std::launch::async, [&] { return cap_->ActiveTCP(); });
  EXPECT_EQ(q.wait_for(5s), std::future_status::ready);
  removeGo.count_down();
  runner_.join();
  EXPECT_EQ(net_.OpenHandles(), 1u);  // the TCP handle is closed once Run has returned
}

}  // namespace
}  // namespace vb::capture
