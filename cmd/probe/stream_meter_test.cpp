// The stream measurement over plain loopback TCP (echo, corrupting echo, quiet sink), and
// vorna-probe's --stream through an in-process exit (UDP and TCP sides on one port).
#include "cmd/probe/stream_meter.h"

#include "internal/relay/stream_relay.h"
#include "internal/relay/udp_relay.h"
#include "cmd/probe/probe.h"
#include "internal/net/tcp.h"
#include "internal/testutil/testutil.h"
#include "internal/tunnel/tunneltest/tcp_echo.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace vb::probe {
namespace {

using namespace std::chrono_literals;
using tunnel::tunneltest::TCPEcho;

const net::AddrPort kAnyLoop = *net::AddrPort::Parse("127.0.0.1:0");

StreamDial plainTo(net::AddrPort a) {
  return [a](const core::Context& ctx) -> core::Result<std::unique_ptr<net::Conn>> {
    auto c = net::Dial(ctx, a);
    if (!c) return core::Fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  };
}

// One connection at a time, served by `serve` on a thread of its own.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(net::Conn&)> serve) {
    ln_ = std::move(*net::Listen(kAnyLoop));
    th_ = std::jthread([this, serve] {
      auto c = ln_->Accept(core::Context::Background());
      if (c) serve(**c);
    });
  }
  ~OneShotServer() {
    (void)ln_->Close();
    th_.join();
  }
  net::AddrPort Addr() const { return ln_->Addr(); }

 private:
  std::unique_ptr<net::Listener> ln_;
  std::jthread th_;
};

TEST(MeasureStream, EchoComesBackIntact) {
  TCPEcho echo;
  const uint64_t n = 3 * 65536 + 12345;  // not a whole number of chunks or pattern periods
  auto r = MeasureStream(core::Context::Background(), plainTo(echo.Addr()), n);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Sent, n);
  EXPECT_EQ(r->Received, n);
  EXPECT_TRUE(r->Intact);
  ASSERT_TRUE(r->FirstByte);
  EXPECT_GE(*r->FirstByte, r->Connect);
  auto j = ToJSON(*r);
  EXPECT_EQ(j["sent"], n);
  EXPECT_EQ(j["intact"], true);
  EXPECT_TRUE(j["ttfb_ms"].is_number());
  EXPECT_GT(j["recv_mb_s"].get<double>(), 0);
}

TEST(MeasureStream, OneWrongByteIsNoticed) {
  OneShotServer bad([](net::Conn& c) {
    std::vector<uint8_t> buf(1 << 16);
    uint64_t off = 0;
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) break;
      for (size_t i = 0; i < r.n; ++i) {
        if (off + i == 100000) buf[i] ^= 0x20;
      }
      off += r.n;
      if (c.Write({buf.data(), r.n}).err) return;
    }
    (void)c.CloseWrite();
  });
  auto r = MeasureStream(core::Context::Background(), plainTo(bad.Addr()), 200000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Received, 200000u);
  EXPECT_FALSE(r->Intact);
}

TEST(MeasureStream, QuietSinkEndsAfterTheIdleLimitWithoutError) {
  std::atomic<uint64_t> swallowed{0};
  OneShotServer sink([&](net::Conn& c) {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) break;  // our end of input: keep the connection open and say nothing
      swallowed += r.n;
    }
    std::this_thread::sleep_for(400ms);  // past the client's idle limit
  });
  auto r = MeasureStream(core::Context::Background(), plainTo(sink.Addr()), 100000, 100ms);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Received, 0u);
  EXPECT_FALSE(r->FirstByte);
  EXPECT_TRUE(ToJSON(*r)["ttfb_ms"].is_null());
  EXPECT_EQ(swallowed.load(), 100000u);
}

TEST(MeasureStream, DialErrorAndCancelAreReturned) {
  auto r = MeasureStream(
      core::Context::Background(),
      [](const core::Context&) {
        return core::Result<std::unique_ptr<net::Conn>>(core::Fail(core::Error::New("нет пути")));
      },
      10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нет пути");

  // A peer that reads nothing: the writer blocks until the cancel cuts it.
  OneShotServer stuck([](net::Conn&) { std::this_thread::sleep_for(600ms); });
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  r = MeasureStream(ctx, plainTo(stuck.Addr()), uint64_t(1) << 30);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().text();
}

core::Result<Options> parse(std::vector<std::string> args) {
  static testutil::Argv argv;  // the options may keep views of the words
  argv = testutil::Argv("vorna-probe", std::move(args));
  return ParseOptions(argv.Count(), argv.Data());
}

TEST(ProbeOptions, StreamAndBytes) {
  auto o = parse({"--psk", "secret psk", "--path", "10.0.0.1:7000", "--stream", "10.0.0.2:9"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Stream, "10.0.0.2:9");
  EXPECT_EQ(o->Bytes, 1u << 20);
  o = parse({"--stream", "10.0.0.2:9", "--bytes", "10000000"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Bytes, 10000000u);
  for (const char* bad : {"0", "-1", "10MB"}) {
    auto e = parse({"--bytes", bad});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(),
              fmt::format("--bytes \"{}\": нужно число от 1 до 1099511627776", bad));
  }
}

// An exit on one loopback port: datagrams (pings) and streams.
class LoopExit {
 public:
  explicit LoopExit(const std::string& psk) {
    // The system picks the UDP port; should the TCP port of that number be taken by some
    // other socket, another UDP port is tried.
    std::unique_ptr<relay::UDPRelay> udp;
    std::unique_ptr<relay::StreamRelay> streams;
    for (int attempt = 0; attempt < 20 && !streams; ++attempt) {
      relay::Config uc;
      uc.Listen = kAnyLoop;
      uc.PSK = psk;
      uc.Workers = 1;
      udp = std::move(*relay::UDPRelay::New(uc));
      relay::StreamConfig sc;
      sc.Listen = udp->LocalAddr();
      sc.PSK = psk;
      sc.AllowPrivate = true;
      if (auto r = relay::StreamRelay::New(sc)) streams = std::move(*r);
    }
    if (!streams) throw std::runtime_error("no UDP and TCP port pair");
    udp_.emplace(std::move(udp));
    streams_.emplace(std::move(streams));
  }
  std::string Addr() const { return (*udp_)->LocalAddr().ToString(); }

 private:
  std::optional<testutil::Runner<relay::UDPRelay>> udp_;
  std::optional<testutil::Runner<relay::StreamRelay>> streams_;
};

TEST(Probe, StreamThroughAnExit) {
  const std::string psk = "probe stream psk";
  LoopExit exit(psk);
  TCPEcho echo;
  Options o;
  o.Credentials.PSK = psk;
  o.Paths = {{"one", exit.Addr(), ""}};
  o.PingInterval = 20ms;
  o.Duration = 0ms;
  o.Stream = echo.Addr().ToString();
  o.Bytes = 2'000'000;
  auto r = probe::Run(core::Context::Background(), o);
  ASSERT_TRUE(r) << r.error().text();
  const auto& s = (*r)["stream"];
  EXPECT_EQ(s["target"], echo.Addr().ToString());
  EXPECT_EQ(s["sent"], 2'000'000);
  EXPECT_EQ(s["received"], 2'000'000);
  EXPECT_EQ(s["intact"], true);
  EXPECT_GT(s["ttfb_ms"].get<double>(), 0);
  EXPECT_GT(s["send_mb_s"].get<double>(), 0);
  EXPECT_FALSE(r->contains("echo"));

  // A refusal is the probe's error, in the exit's words.
  auto ln = net::Listen(kAnyLoop);
  net::AddrPort closed = (*ln)->Addr();
  (void)(*ln)->Close();
  o.Stream = closed.ToString();
  r = probe::Run(core::Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "--stream " + closed.ToString() + ": exit: цель недоступна");
}

}  // namespace
}  // namespace vb::probe
