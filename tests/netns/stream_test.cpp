// Encrypted TCP streams end to end across network namespaces: vorna-probe --stream through
// vorna-exit (directly, or through a vorna-exit forwarder) to vorna-testsrv's TCP echo, and the
// exit's refusals as the client reads them.
//
//   client 10.212.1.1 ── 10.212.1.2 exit 10.212.2.1 ── 10.212.2.2 server (tcp echo :9000)
//   client 10.212.3.1 ── 10.212.3.2 fwd  10.212.4.1 ── 10.212.4.2 exit
//
// The exit listens twice: :7000 with --allow-private (the server's address is private) and
// :7001 without it.
#include "tests/netns/netns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPSK = "netns stream psk";
// The exit is given this id and kKey joined as id=key, while the probe passes them apart as
// --ticket and --key, so both sides have to use the same pair.
const std::string kTicket = "73747265616d2d7469636b6574";  // "stream-ticket"
const std::string kKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kEcho = "10.212.2.2:9000";

// A file of this test process: ctest runs the tests of this file side by side.
std::string tempFile(const std::string& name) {
  return ::testing::TempDir() + "vbstr" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened reads as an empty string, so a failure message built from it is
// merely blank.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class StreamNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    topo_ = std::make_unique<Topology>("vbstr");
    for (const char* h : {"client", "fwd", "exit", "server"}) topo_->AddHost(h);
    // Each link has its own /24 and none joins client to server, so the echo is reached only
    // through an exit.
    topo_->Link("client", "10.212.1.1/24", "exit", "10.212.1.2/24");
    topo_->Link("exit", "10.212.2.1/24", "server", "10.212.2.2/24");
    topo_->Link("client", "10.212.3.1/24", "fwd", "10.212.3.2/24");
    topo_->Link("fwd", "10.212.4.1/24", "exit", "10.212.4.2/24");
    echo_ = topo_->Spawn("server", {BinDir() + "/vorna-testsrv", "--tcp-echo", kEcho},
                         tempFile("echo.log"));
    exitLog_ = tempFile("exit.log");
    exit_ = topo_->Spawn("exit",
                         {BinDir() + "/vorna-exit", "--listen", "0.0.0.0:7000", "--psk", kPSK,
                          "--ticket", kTicket + "=" + kKey, "--allow-private"},
                         exitLog_);
    // Shares the exit's namespace, hence the different port; it knows no ticket, so its probes
    // must use the PSK.
    strict_ = topo_->Spawn("exit",
                           {BinDir() + "/vorna-exit", "--listen", "10.212.1.2:7001", "--psk", kPSK},
                           tempFile("strict.log"));
    fwd_ = topo_->Spawn("fwd",
                        {BinDir() + "/vorna-exit", "--listen", "10.212.3.2:7000", "--forwarder-to",
                         "10.212.4.2:7000"},
                        tempFile("fwd.log"));
    std::this_thread::sleep_for(300ms);  // everything bound
    // A process that quit at startup is caught here; the failed assertion skips the test body, but
    // TearDown still runs.
    for (auto* p : {&echo_, &exit_, &strict_, &fwd_})
      ASSERT_TRUE((*p)->Running()) << readFile(exitLog_);
  }
  // Processes go before the topology whose namespaces they run in. After a SetUp that stopped
  // early some pointers are still null, and resetting those does nothing.
  void TearDown() override {
    fwd_.reset();
    strict_.reset();
    exit_.reset();
    echo_.reset();
    topo_.reset();
  }

  struct ProbeRun {
    int status = -1;
    std::string out;  // stdout and stderr together
  };
  // Runs vorna-probe in the client namespace to its end (at most a minute).
  ProbeRun probe(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {BinDir() + "/vorna-probe", "--ping-interval", "100", "--seconds",
                                  "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    std::string log = tempFile("probe.out");
    auto p = topo_->Spawn("client", a, log);
    // 600 polls of 100 ms make the minute. The log is read only after Stop, when the probe can add
    // nothing more.
    for (int i = 0; i < 600 && p->Running(); ++i) std::this_thread::sleep_for(100ms);
    ProbeRun r;
    r.status = p->Stop();
    r.out = readFile(log);
    return r;
  }

  // Declared ahead of the processes so that, by reverse destruction order, it would outlive them
  // even without TearDown.
  std::unique_ptr<Topology> topo_;
  std::unique_ptr<Process> echo_, exit_, strict_, fwd_;
  std::string exitLog_;
};

TEST_F(StreamNetns, TenMegabytesEachWayIntactDirectAndThroughAForwarder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"direct, psk", {"--psk", kPSK, "--path", "direct=10.212.1.2:7000"}},
      {"forwarder, ticket", {"--ticket", kTicket, "--key", kKey, "--path", "fwd=10.212.3.2:7000"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto args = tc.args;
    args.insert(args.end(), {"--stream", kEcho, "--bytes", "10000000"});
    ProbeRun r = probe(args);
    ASSERT_EQ(r.status, 0) << r.out;
    // The log mixes stderr with stdout, so anything before the first brace is skipped; text after
    // the closing brace would still make the parse fail.
    size_t brace = r.out.find('{');
    // Must come before substr, which throws when given npos.
    ASSERT_NE(brace, std::string::npos) << r.out;
    // Without exceptions a malformed report becomes a discarded value, and the next check can
    // print the whole output.
    json j = json::parse(r.out.substr(brace), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    const json& s = j["stream"];
    EXPECT_EQ(s["target"], kEcho);
    EXPECT_EQ(s["sent"], 10000000);
    EXPECT_EQ(s["received"], 10000000);
    EXPECT_EQ(s["intact"], true);
    // Only the type is checked, since the time itself varies from run to run.
    EXPECT_TRUE(s["ttfb_ms"].is_number()) << s.dump();
  }
}

TEST_F(StreamNetns, RefusalsReadAsTheExitWordsThem) {
  struct Case {
    const char* name;
    std::string path, target, want;
  };
  // The first case uses the permissive exit and a port without a listener, so the connection
  // itself fails. The second asks for the echo address that the other test reaches through :7000,
  // so the refusal comes from the exit's rules and not from a dead server.
  const Case cases[] = {
      {"nobody listening", "direct=10.212.1.2:7000", "10.212.2.2:9001",
       "--stream 10.212.2.2:9001: exit: цель недоступна"},
      {"private destination without --allow-private", "strict=10.212.1.2:7001", kEcho,
       "--stream " + kEcho + ": exit: адрес назначения запрещён"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProbeRun r = probe({"--psk", kPSK, "--path", tc.path, "--stream", tc.target});
    // Status 1 is the probe's own failure exit, distinct from success. EXPECT lets the second case
    // run even if the first fails.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(tc.want), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace vb::netns
