// vorna-probe's --stream: its options, and the stream through an in-process exit (UDP and TCP
// sides on one port).
#include "cmd/probe/probe.h"

#include "internal/net/tcp.h"
#include "internal/relay/stream_relay.h"
#include "internal/relay/udp_relay.h"
#include "internal/testutil/testutil.h"
#include "internal/tunnel/tunneltest/tcp_echo.h"

#include <gtest/gtest.h>

#include <optional>

namespace vb::probe {
namespace {

using namespace std::chrono_literals;
using tunnel::tunneltest::TCPEcho;

const net::AddrPort kAnyLoop = *net::AddrPort::Parse("127.0.0.1:0");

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
