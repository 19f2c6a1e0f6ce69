// The desktop program end to end: `VornaBoost --headless` runs on the client host with a
// settings file of its own whose one server is a vorna-exit on the exit host. The test drives it
// through the bridge the way the page does, plays a game there and watches where the game's
// traffic arrives, what the page is told, and what is left once the program is gone.
//
//   client 10.234.1.1 ── 10.234.1.2 exit 44.234.2.1 ── 44.234.2.2 server
//
// The server needs an address from a public range, because only routable destinations are
// tunnelled; 44.234.0.0/16 exists only inside these namespaces. The exit host also routes, so
// traffic that is not tunnelled would reach the server showing the client's address, while
// tunnelled traffic shows the exit's.
//
// The game is a copy of vorna-testsrv named cs2.exe: the executable of the catalog game "cs2"
// (capture matches executables by file name).
#include "tests/netns/exit_chain.h"
#include "tests/netns/netns.h"
#include "tests/netns/page.h"
#include "tests/netns/testutil.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const std::string kPSK = "netns controller psk";
const std::string kServerID = "netns-exit";

constexpr const char* kExit = "10.234.1.2";
constexpr const char* kExitOut = "44.234.2.1";  // the exit's address on the server side
constexpr const char* kServer = "44.234.2.2";

class ControllerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    scratch_.emplace("vbctl");
    if (std::getenv("VB_KEEP_LOGS")) scratch_->Keep();
    dir_ = scratch_->Path();
    topo_ = std::make_unique<Topology>("vbctl");
    chain_.Build(*topo_, log("exit.log"));

    fs::copy_file(BinDir() + "/vorna-testsrv", dir_ + "/cs2.exe");
    fs::permissions(dir_ + "/cs2.exe", fs::perms::owner_all);
    fs::create_directories(dir_ + "/config/VornaBooster");
    ASSERT_TRUE(chain_.Relay->Running()) << readFile(log("exit.log"));
  }

  void TearDown() override {
    page_.reset();
    game_.reset();
    vb_.reset();  // SIGTERM, then SIGKILL after a second, reaped
    chain_.Relay.reset();
    chain_.Echo.reset();
    topo_.reset();
    scratch_.reset();
  }

  std::string log(const std::string& name) const { return dir_ + "/" + name; }
  std::string settingsPath() const { return dir_ + "/config/VornaBooster/settings.json"; }
  std::string journal() const { return "\n--- VornaBoost ---\n" + readFile(log("vb.log")); }

  void writeSettings(const std::string& selectedGame) {
    std::ofstream(settingsPath()) << chain_.Settings(kServerID, selectedGame).dump(2);
  }

  // Starts the program on the client host and opens the page's connection to the URL it
  // printed. Fails the test (and returns false) when either does not happen within 10 s.
  bool launch() {
    const std::string err = launchHeadless(*topo_, "client", dir_, log("vb.log"), vb_, page_);
    if (!err.empty()) ADD_FAILURE() << err << journal();
    return err.empty();
  }

  // Start through the bridge; checks that the answer is the active status of cs2 on our server.
  void startBoost() {
    auto r = page_->Call("Start");
    ASSERT_TRUE(r) << journal();
    ASSERT_FALSE(r->contains("error")) << r->dump() << journal();
    json st = (*r)["result"]["status"];
    EXPECT_EQ(st["state"], "active");
    EXPECT_EQ(st["game"], "cs2");
    EXPECT_EQ(st["server"], kServerID);
    EXPECT_GT(st["since"].get<int64_t>(), 0);
  }

  std::unique_ptr<Topology> topo_;
  std::optional<testutil::ScratchDir> scratch_;
  std::string dir_;
  ExitChain chain_{"10.234.1.1", kExit, kExitOut, kServer, kPSK};
  std::unique_ptr<Process> vb_, game_;
  std::unique_ptr<Page> page_;
};

TEST_F(ControllerNetns, BoostsTheChosenGameThroughTheExitAndQuitsWithoutLeftovers) {
  writeSettings("");
  ASSERT_TRUE(launch());
  Page& page = *page_;

  auto first = page.Call("GetState");
  ASSERT_TRUE(first) << journal();
  json state = (*first)["result"];
  EXPECT_EQ(state["status"]["state"], "idle");
  EXPECT_EQ(state["env"]["settingsPath"], settingsPath());
  EXPECT_FALSE(state["env"].contains("settingsError")) << state["env"].dump();
  ASSERT_TRUE(state["servers"].is_array()) << state.dump();
  ASSERT_EQ(state["servers"].size(), 1u);
  EXPECT_EQ(state["servers"][0]["id"], kServerID);
  EXPECT_EQ(state["selectedServer"], kServerID);
  bool cs2 = false;
  for (const auto& g : state["games"]) {
    if (g.value("id", "") == "cs2") cs2 = g.value("processes", json()) == json::array({"cs2.exe"});
  }
  ASSERT_TRUE(cs2) << "the catalog game cs2 is not the cs2.exe this test runs";

  // Without a chosen game nothing starts.
  auto refused = page.Call("Start");
  ASSERT_TRUE(refused) << journal();
  EXPECT_EQ((*refused)["error"], "выберите игру");
  EXPECT_EQ((*refused)["result"]["status"]["state"], "idle");
  EXPECT_EQ(diversionLeft(*topo_, "client"), "");

  auto chosen = page.Call("SelectGame", json::array({"cs2"}));
  ASSERT_TRUE(chosen) << journal();
  EXPECT_FALSE(chosen->contains("error")) << chosen->dump();
  EXPECT_EQ((*chosen)["result"]["selectedGame"], "cs2");
  EXPECT_EQ(json::parse(readFile(settingsPath()))["selectedGame"], "cs2");  // remembered

  size_t mark = page.Mark();
  startBoost();
  if (HasFatalFailure()) return;
  EXPECT_EQ(page.StatesSince(mark), (std::vector<std::string>{"starting", "active"}));
  // The diversion is in place (so that its absence later means something).
  EXPECT_NE(diversionLeft(*topo_, "client"), "");

  // The game plays for three seconds while the figures come in.
  const size_t statsFrom = page.Mark();
  game_ = topo_->Spawn("client",
                       {dir_ + "/cs2.exe", "--game", chain_.EchoAddr(), "--rate", "100", "--size",
                        "128", "--seconds", "3"},
                       log("game.out"));
  page.ReadWhile([&] { return game_->Running(); }, 10s);
  EXPECT_EQ(stopWithin(*game_, 2s), 0);
  const std::string out = readFile(log("game.out"));
  auto [sent, recvd] = gameCounts(out);
  EXPECT_GT(sent, 150) << out;
  // Counted once a second, with the last few milliseconds' echoes still on their way.
  EXPECT_GE(recvd, sent * 95 / 100) << out;
  EXPECT_EQ(chain_.Echo->Peers(), std::set<std::string>{kExitOut}) << journal();

  // The next figures count every datagram the game exchanged.
  auto after = page.WaitEvent("stats", 5s);
  ASSERT_TRUE(after) << journal();
  EXPECT_GE((*after)["tx"].get<int64_t>(), sent) << after->dump();
  EXPECT_GE((*after)["rx"].get<int64_t>(), recvd) << after->dump();

  const auto stats = page.EventsSince(statsFrom, "stats");
  ASSERT_GE(stats.size(), 4u) << "figures came too seldom" << journal();
  int live = 0, playing = 0;
  for (json d : stats) {
    ASSERT_TRUE(d["paths"].is_array()) << d.dump();
    ASSERT_EQ(d["paths"].size(), 1u) << d.dump();
    json p = d["paths"][0];
    EXPECT_EQ(p["name"], "Напрямую");
    EXPECT_EQ(p["addr"], std::string(kExit) + ":7000");
    // The first pong needs a moment after the start; from then on the path stays alive.
    if (d["uptime"].get<double>() >= 0.5) {
      EXPECT_TRUE(p["alive"].get<bool>()) << d.dump();
      EXPECT_GT(p["rtt"].get<double>(), 0) << d.dump();
      EXPECT_LT(p["loss"].get<double>(), 5) << d.dump();
      ++live;
    }
    if (d["gamePorts"] == 1) ++playing;
  }
  EXPECT_GE(live, 3);
  EXPECT_GE(playing, 1) << "no figures counted the game's port";
  // About one a second: the session's uptime grows by a second from one to the next. A busy
  // machine may delay a single tick; the ticker keeps to its schedule, so the average holds.
  const double span =
      stats.back().at("uptime").get<double>() - stats.front().at("uptime").get<double>();
  const double every = span / static_cast<double>(stats.size() - 1);
  EXPECT_GT(every, 0.75);
  EXPECT_LT(every, 1.3);

  mark = page.Mark();
  auto stopped = page.Call("Stop");
  ASSERT_TRUE(stopped) << journal();
  EXPECT_FALSE(stopped->contains("error")) << stopped->dump();
  EXPECT_EQ((*stopped)["result"]["status"]["state"], "idle");
  EXPECT_EQ((*stopped)["result"]["status"]["game"], "");
  EXPECT_EQ(page.StatesSince(mark), (std::vector<std::string>{"stopping", "idle"}));
  EXPECT_EQ(diversionLeft(*topo_, "client"), "");

  // Idle means no figures. A tick that began before Stop may still deliver its own; what comes
  // after that, over more than a ticker second, is checked.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(page.Call("GetState")) << journal();
  mark = page.Mark();
  std::this_thread::sleep_for(1300ms);
  auto idle = page.Call("GetState");  // the events before its answer are those of the pause
  ASSERT_TRUE(idle) << journal();
  EXPECT_EQ((*idle)["result"]["status"]["state"], "idle");
  EXPECT_EQ(page.EventsSince(mark, "stats").size(), 0u);

  // Boosting again, then SIGTERM: the program stops the session, removes its diversion and
  // exits 0.
  startBoost();
  if (HasFatalFailure()) return;
  EXPECT_NE(diversionLeft(*topo_, "client"), "");
  EXPECT_EQ(stopWithin(*vb_, 10s), 0) << journal();
  EXPECT_TRUE(page.WaitClosed(2s));
  EXPECT_EQ(diversionLeft(*topo_, "client"), "") << journal();
  EXPECT_NE(readFile(log("vb.log")).find("получен сигнал завершения"), std::string::npos)
      << journal();
}

TEST_F(ControllerNetns, QuitFromThePageWhileBoostingEndsTheProgramCleanly) {
  writeSettings("cs2");  // chosen in an earlier run
  ASSERT_TRUE(launch());
  startBoost();
  if (HasFatalFailure()) return;
  EXPECT_NE(diversionLeft(*topo_, "client"), "");

  // The answer may come before the connection closes, or not at all: the program is leaving.
  page_->Call("QuitApp", json::array(), 10s);
  EXPECT_TRUE(waitExit(*vb_, 10s)) << journal();
  EXPECT_EQ(stopWithin(*vb_, 1s), 0) << journal();
  EXPECT_TRUE(page_->WaitClosed(2s));
  EXPECT_EQ(diversionLeft(*topo_, "client"), "") << journal();
}

}  // namespace
}  // namespace vb::netns
