// vorna-probe through vorna-exit to a UDP echo server, across network namespaces: one path
// direct, one through a vorna-exit forwarder; PSK and ticket credentials; both modes; and the
// forwarder killed mid-run while the echoes keep coming over the direct path.
//
//   client 10.210.1.1 ── 10.210.1.2 exit 10.210.4.1 ── 10.210.4.2 server (echo :9000)
//   client 10.210.2.1 ── 10.210.2.2 fwd  10.210.3.1 ── 10.210.3.2 exit
#include "internal/net/addr.h"
#include "internal/tunnel/tunneltest/echo_server.h"
#include "tests/netns/netns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPSK = "netns tunnel psk";
const std::string kTicket = "6e65746e732d7469636b6574";  // "netns-ticket"
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    topo_ = std::make_unique<Topology>("vbtun");
    for (const char* h : {"client", "fwd", "exit", "server"}) topo_->AddHost(h);
    topo_->Link("client", "10.210.1.1/24", "exit", "10.210.1.2/24");
    topo_->Link("client", "10.210.2.1/24", "fwd", "10.210.2.2/24");
    topo_->Link("fwd", "10.210.3.1/24", "exit", "10.210.3.2/24");
    topo_->Link("exit", "10.210.4.1/24", "server", "10.210.4.2/24");
    {
      // The echo socket is made inside the server's namespace and stays there.
      auto g = topo_->Enter("server");
      auto s = net::udp::Socket::Listen(*net::AddrPort::Parse("10.210.4.2:9000"));
      ASSERT_TRUE(s) << s.error().text();
      echo_ = std::make_unique<tunnel::tunneltest::EchoServer>(std::move(*s));
    }
    exitLog_ = ::testing::TempDir() + "vbtun-exit.log";
    exit_ = topo_->Spawn("exit",
                         {BinDir() + "/vorna-exit", "--listen", "0.0.0.0:7000", "--psk", kPSK,
                          "--ticket", kTicket + "=" + kKey, "--allow-private"},
                         exitLog_);
    fwd_ = topo_->Spawn("fwd",
                        {BinDir() + "/vorna-exit", "--listen", "10.210.2.2:7000", "--forwarder-to",
                         "10.210.3.2:7000"},
                        ::testing::TempDir() + "vbtun-fwd.log");
    std::this_thread::sleep_for(200ms);  // both relays bound
    ASSERT_TRUE(exit_->Running()) << readFile(exitLog_);
    ASSERT_TRUE(fwd_->Running());
  }
  void TearDown() override {
    fwd_.reset();
    exit_.reset();
    echo_.reset();
    topo_.reset();
  }

  std::vector<std::string> probeArgs(bool ticket, const std::string& mode) {
    std::vector<std::string> a = {BinDir() + "/vorna-probe"};
    if (ticket) {
      a.insert(a.end(), {"--ticket", kTicket, "--key", kKey});
    } else {
      a.insert(a.end(), {"--psk", kPSK});
    }
    a.insert(a.end(),
             {"--path", "direct=10.210.1.2:7000", "--path", "fwd=10.210.2.2:7000", "--mode", mode,
              "--ping-interval", "100", "--echo", "10.210.4.2:9000", "--size", "100"});
    return a;
  }

  static json parse(const std::string& out) {
    json j = json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "probe printed: " << out;
    return j;
  }

  std::unique_ptr<Topology> topo_;
  std::unique_ptr<tunnel::tunneltest::EchoServer> echo_;
  std::unique_ptr<Process> exit_, fwd_;
  std::string exitLog_;
};

TEST_F(TunnelNetns, EchoesOverTwoPathsInEveryModeAndCredential) {
  for (bool ticket : {false, true}) {
    for (std::string mode : {"duplicate", "best"}) {
      SCOPED_TRACE((ticket ? "ticket " : "psk ") + mode);
      auto args = probeArgs(ticket, mode);
      args.insert(args.end(), {"--count", "300", "--rate", "1000", "--seconds", "1"});
      json j = parse(topo_->Output("client", args));
      ASSERT_TRUE(j.is_object());
      ASSERT_EQ(j["paths"].size(), 2u);
      for (const auto& p : j["paths"]) {
        EXPECT_TRUE(p["alive"].get<bool>()) << p.dump();
        EXPECT_EQ(p["loss"].get<double>(), 0.0) << p.dump();
      }
      EXPECT_EQ(j["paths"][1]["addr"], "10.210.2.2:7000");
      EXPECT_EQ(j["echo"]["sent"], 300);
      EXPECT_EQ(j["echo"]["received"], 300) << j.dump();
    }
  }
  EXPECT_EQ(echo_->Count(), 4 * 300);  // each datagram reached the server once, whatever the mode
}

TEST_F(TunnelNetns, ForwarderKilledEchoesContinueOverTheDirectPath) {
  for (std::string mode : {"duplicate", "best"}) {
    SCOPED_TRACE(mode);
    if (!fwd_) {
      fwd_ = topo_->Spawn("fwd",
                          {BinDir() + "/vorna-exit", "--listen", "10.210.2.2:7000",
                           "--forwarder-to", "10.210.3.2:7000"},
                          ::testing::TempDir() + "vbtun-fwd2.log");
      std::this_thread::sleep_for(200ms);
    }
    auto args = probeArgs(false, mode);
    args.insert(args.end(), {"--count", "2500", "--rate", "1000", "--seconds", "3"});
    std::string out = ::testing::TempDir() + "vbtun-probe.json";
    auto probe = topo_->Spawn("client", args, out);
    std::this_thread::sleep_for(1200ms);  // the echo test is under way on both paths
    fwd_->Kill();
    fwd_.reset();
    for (int i = 0; i < 100 && probe->Running(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(probe->Stop(), 0);
    std::string text = readFile(out);
    json j = parse(text.substr(text.find('{')));
    ASSERT_TRUE(j.is_object());
    SCOPED_TRACE(j.dump());
    EXPECT_TRUE(j["paths"][0]["alive"].get<bool>());
    EXPECT_FALSE(j["paths"][1]["alive"].get<bool>());
    EXPECT_GT(j["paths"][1]["loss"].get<double>(), 0.0);
    int sent = j["echo"]["sent"], got = j["echo"]["received"];
    EXPECT_EQ(sent, 2500);
    if (mode == "duplicate") {
      EXPECT_EQ(got, sent);  // every datagram also took the direct path
    } else {
      // "best" uses the faster path, normally the direct one; had it been the forwarder, at
      // most three ping intervals (300 datagrams at 1000/s) are lost before the direct path
      // takes over.
      EXPECT_GE(got, sent - 400);
    }
  }
}

}  // namespace
}  // namespace vb::netns
