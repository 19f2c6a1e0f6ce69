// The boost session on the in-memory diversion driver, with scripted relays on loopback standing
// for the exits, fake socket owners and a fake process lookup.
#include "internal/booster/session.h"

#include "internal/capture/testing.h"
#include "internal/core/log_capture.h"
#include "internal/protocol/data.h"
#include "internal/tunnel/tunneltest/fake_relay.h"
#include "internal/windivert/sim.h"
#include "internal/windivert/testing.h"

#include <dirent.h>
#include <sys/capability.h>
#include <gtest/gtest.h>

#include <thread>

namespace vb::booster {
namespace {

using tunnel::tunneltest::FakeRelay;
namespace wt = windivert::testing;

constexpr const char* kPSK = "main-exit-psk";
constexpr const char* kSplitPSK = "second-exit-psk";

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class SessionTest : public ::testing::Test {
 protected:
  // Port 5000 belongs to the game, 6000 to a voice application.
  SessionTest() {
    machine_.Start(100, "c:\\games\\game.exe");
    machine_.Start(200, "c:\\apps\\voice.exe");
    machine_.Bind(capture::Proto::UDP, 5000, 100);
    machine_.Bind(capture::Proto::UDP, 6000, 200);
  }
  capture::testing::FakeSockets machine_;
  CaptureSeams seams() {
    CaptureSeams s;
    s.Driver = &net_;
    s.Sockets = &machine_;
    s.AllowProxyInFirewall = [](uint16_t) { return core::Error(); };
    s.RemoveProxyFromFirewall = [](uint16_t) {};
    return s;
  }
  StartConfig config(FakeRelay& relay) {
    StartConfig c;
    c.Credentials.PSK = kPSK;
    c.Paths = {{"Напрямую", relay.Addr(), ""}};
    c.Targets.Processes = {"game.exe"};
    c.Targets.Apps = {"voice.exe"};
    c.Logger = core::Logger(logs_, core::Level::Debug);
    return c;
  }
  // True when relay gets a data datagram for destination dst within the timeout.
  static bool carries(FakeRelay& relay, const std::string& dst) {
    auto got = relay.NextOf(protocol::TypeData, std::chrono::milliseconds(1500));
    if (!got || !got->opened) return false;
    auto d = protocol::ParseData(got->plain);
    return d && d->Flow.Remote.addr.ToString() == dst;
  }

  windivert::sim::Network net_;
  std::shared_ptr<core::LogCapture> logs_ = std::make_shared<core::LogCapture>();
  FakeRelay mainRelay_{*protocol::NewCodec(kPSK)};
  FakeRelay splitRelay_{*protocol::NewCodec(kSplitPSK)};
};

TEST_F(SessionTest, StartStopAndStopAgain) {
  auto s = Session::Start(config(mainRelay_), seams());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE((*s)->Done());
  EXPECT_TRUE(logs_->Has(
      "msg=\"туннель запущен\" mode=duplicate processes=game.exe tcp=false apps=voice.exe"));
  net_.Outbound(wt::UDP4("192.168.1.10", 5000, "8.8.8.8", 27015, {1, 2, 3}));
  EXPECT_TRUE(carries(mainRelay_, "8.8.8.8"));
  auto first = (*s)->Stop();
  EXPECT_FALSE(first);
  EXPECT_TRUE((*s)->Done());
  EXPECT_EQ((*s)->Stop(), first);
  EXPECT_EQ(net_.OpenHandles(), 0u);
}

TEST_F(SessionTest, WithoutALoggerLinesGoToTheProcessDefault) {
  auto lines = std::make_shared<core::LogCapture>();
  auto before = core::DefaultLogger();
  core::SetDefaultLogger(core::Logger(lines, core::Level::Debug));
  auto c = config(mainRelay_);
  c.Logger.reset();
  auto s = Session::Start(c, seams());
  ASSERT_TRUE(s) << s.error().text();
  net_.Outbound(wt::UDP4("192.168.1.10", 5000, "8.8.8.8", 27015, {1, 2, 3}));
  EXPECT_TRUE(carries(mainRelay_, "8.8.8.8"));
  EXPECT_FALSE((*s)->Stop());
  core::SetDefaultLogger(before);
  EXPECT_TRUE(lines->Has("msg=\"туннель запущен\""));
  EXPECT_TRUE(lines->Has("msg=UDP-порт port=5000 tunneled=true"));  // the capturer's
  EXPECT_FALSE(logs_->Has("туннель запущен"));
}

TEST_F(SessionTest, CapturerFailureEndsTheSessionByItself) {
  // One session first, so that what the process opens once for good is already open.
  ASSERT_FALSE((*Session::Start(config(mainRelay_), seams()))->Stop());
  int fds = openFds();
  auto s = Session::Start(config(mainRelay_), seams());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(net_.WaitReceivers(1));
  net_.FailRecv(core::Error::New("драйвер пропал"));
  (*s)->WaitDone();
  EXPECT_TRUE((*s)->Done());
  EXPECT_EQ((*s)->Err().text(), "приём пакетов: драйвер пропал");
  EXPECT_EQ(openFds(), fds);  // the tunnel's path sockets are closed too
  EXPECT_EQ((*s)->Stop().text(), "приём пакетов: драйвер пропал");
}

TEST_F(SessionTest, StartFailures) {
  auto bad = config(mainRelay_);
  bad.Credentials.PSK = "short";
  auto s = Session::Start(bad, seams());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "protocol: PSK должен быть не короче 8 символов");
  net_.SetElevated(false);
  int fds = openFds();
  s = Session::Start(config(mainRelay_), seams());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "перехват: нужны права на перехват пакетов (CAP_NET_ADMIN и CAP_NET_RAW)");
  EXPECT_EQ(openFds(), fds);
}

// Runs fn on a thread whose effective set lacks the capture rights (capabilities are per
// thread), as in a program started without them.
template <class F>
void withoutCaptureRights(F fn) {
  std::thread([&] {
    cap_t caps = cap_get_proc();
    ASSERT_NE(caps, nullptr);
    cap_value_t drop[] = {CAP_NET_ADMIN, CAP_NET_RAW};
    cap_set_flag(caps, CAP_EFFECTIVE, 2, drop, CAP_CLEAR);
    ASSERT_EQ(cap_set_proc(caps), 0);
    cap_free(caps);
    fn();
  }).join();
}

TEST_F(SessionTest, WithoutRightsTheRealDriverNamesThemBeforeAnySocketFails) {
  withoutCaptureRights([&] {
    int fds = openFds();
    auto s = Session::Start(config(mainRelay_));  // the system's driver
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "перехват: нужны права на перехват пакетов (CAP_NET_ADMIN и CAP_NET_RAW)");
    EXPECT_EQ(openFds(), fds);
  });
}

TEST_F(SessionTest, SecondExitTakesOnlyTheGameInsideOnly) {
  auto cfg = config(mainRelay_);
  cfg.Split = Split{
      kSplitPSK, {{"Напрямую", splitRelay_.Addr(), ""}}, {*net::Prefix::Parse("5.0.0.0/8")}, {}};
  auto s = Session::Start(cfg, seams());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE((*s)->HasSplit());
  ASSERT_TRUE(net_.WaitReceivers(2));
  net_.Outbound(wt::UDP4("192.168.1.10", 5000, "5.1.1.1", 27015, {1}));
  EXPECT_TRUE(carries(splitRelay_, "5.1.1.1"));
  net_.Outbound(wt::UDP4("192.168.1.10", 5000, "8.8.8.8", 27015, {1}));
  EXPECT_TRUE(carries(mainRelay_, "8.8.8.8"));
  // The voice application's traffic never takes the second exit, even inside Only.
  net_.Outbound(wt::UDP4("192.168.1.10", 6000, "5.2.2.2", 3478, {1}));
  EXPECT_TRUE(carries(mainRelay_, "5.2.2.2"));
  // After SetTargets the second exit still gets the game processes only.
  Targets t{{"game.exe"}, false, {"voice.exe", "other.exe"}};
  ASSERT_FALSE((*s)->SetTargets(t));
  net_.Outbound(wt::UDP4("192.168.1.10", 6000, "5.3.3.3", 3478, {1}));
  EXPECT_TRUE(carries(mainRelay_, "5.3.3.3"));
  // Pings may still reach the second exit on the real clock; data must not.
  EXPECT_FALSE(splitRelay_.NextOf(protocol::TypeData, std::chrono::milliseconds(100)));
  EXPECT_FALSE((*s)->Stop());
  EXPECT_EQ(net_.OpenHandles(), 0u);
}

TEST_F(SessionTest, NoSecondExitWithoutGameOrWithShortKey) {
  auto cfg = config(mainRelay_);
  cfg.Targets.Processes = {};
  cfg.Split = Split{kSplitPSK, {{"", splitRelay_.Addr(), ""}}, {}, {}};
  auto s = Session::Start(cfg, seams());
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->HasSplit());
  (void)(*s)->Stop();

  cfg = config(mainRelay_);
  cfg.Split = Split{"short", {{"", splitRelay_.Addr(), ""}}, {}, {}};
  s = Session::Start(cfg, seams());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE((*s)->HasSplit());
  EXPECT_FALSE((*s)->Done());
  EXPECT_TRUE(logs_->Has(
      "msg=\"второй выход не запущен\" err=\"protocol: PSK должен быть не короче 8 символов\""));
}

TEST_F(SessionTest, UnusableCredentialsKeepTheOldKey) {
  auto s = Session::Start(config(mainRelay_), seams());
  ASSERT_TRUE(s);
  protocol::Credentials bad;
  bad.PSK = "1234567";
  EXPECT_EQ((*s)->SetCredentials(bad).text(), "protocol: PSK должен быть не короче 8 символов");
  net_.Outbound(wt::UDP4("192.168.1.10", 5000, "8.8.8.8", 27015, {1}));
  EXPECT_TRUE(carries(mainRelay_, "8.8.8.8"));  // still sealed under the old key
  EXPECT_FALSE((*s)->Done());
}

TEST_F(SessionTest, SnapshotCounts) {
  auto s = Session::Start(config(mainRelay_), seams());
  ASSERT_TRUE(s);
  net_.Outbound(wt::UDP4("192.168.1.10", 5000, "8.8.8.8", 27015, {1}));
  ASSERT_TRUE(carries(mainRelay_, "8.8.8.8"));
  auto snap = (*s)->GetSnapshot();
  for (int i = 0; i < 100 && snap.TxPackets == 0; ++i) {  // counted just after the write
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    snap = (*s)->GetSnapshot();
  }
  EXPECT_EQ(snap.TxPackets, 1u);
  EXPECT_EQ(snap.GamePorts, 1);
  ASSERT_EQ(snap.Paths.size(), 1u);
  EXPECT_EQ(snap.Paths[0].Name, "Напрямую");
  EXPECT_GT(snap.Uptime.count(), 0);
}

}  // namespace
}  // namespace vb::booster
