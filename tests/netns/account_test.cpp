// The signed-in program end to end, every piece real: `VornaBoost --headless` on the client host
// with a settings file that names only a backend, `vorna-backend` beside it on the client's
// loopback (plain HTTP is accepted for loopback only), a `vorna-exit` that takes no key of its
// own and opens the tickets the backend seals under their shared secret file, and a game server
// behind the exit. The test is the page: it registers through the bridge, reads the e-mail code
// from the backend's outbox, signs in, boosts the game on a route and a ticket from the backend,
// watches the ticket being renewed while the game plays, and then disables the account with
// the operator's command and watches the program give up boosting by itself.
//
//   client 10.236.1.1 ── 10.236.1.2 exit 44.236.2.1 ── 44.236.2.2 server
//   (VornaBoost, vorna-backend on 127.0.0.1, the game cs2.exe)
//
// The backend issues tickets that live 5 minutes, so every ticket request of the program gets a
// fresh one and the renewal (31 s after the start, then every minute while an hour or less
// remains) always happens; the test therefore lasts about two renewal periods.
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
#include <optional>
#include <regex>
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

constexpr const char* kClient = "10.236.1.1";
constexpr const char* kExit = "10.236.1.2";
constexpr const char* kExitOut = "44.236.2.1";
constexpr const char* kServer = "44.236.2.2";

const std::string kEmail = "player@example.ru";
const std::string kPassword = "correct horse battery";
const std::string kGroup = "group-EU";  // the one group of the routes file
// What the page is told when the backend stops accepting the login while boosting.
const std::string kLostReason =
    "Вход в аккаунт сброшен — ускорение выключено, игра идёт напрямую. Войдите снова, чтобы "
    "включить.";
// The renewal runs on the ticker's 31st second; a loaded machine may be a few seconds late.
constexpr auto kRenewalWithin = 50s;

class AccountNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    scratch_.emplace("vbacc");
    if (std::getenv("VB_KEEP_LOGS")) scratch_->Keep();
    dir_ = scratch_->Path();
    ASSERT_EQ(std::system((BinDir() + "/vorna-backend keygen " + dir_ + "/ticket.key").c_str()), 0);
    topo_ = std::make_unique<Topology>("vbacc");
    chain_.TicketSecret = dir_ + "/ticket.key";
    chain_.Build(*topo_, log("exit.log"));
    ASSERT_TRUE(chain_.Relay->Running()) << readFile(log("exit.log"));

    std::ofstream(dir_ + "/routes.json")
        << json{{"routes", json::array({{{"id", 7},
                                         {"name", "Франкфурт"},
                                         {"group", "EU"},
                                         {"region", "de"},
                                         {"exit", chain_.RelayAddr()},
                                         {"purpose", ""},
                                         {"load", 0.1},
                                         {"entries", json::array()}}})},
                {"ruGameNets", json::array()}};
    backend_ = topo_->Spawn("client",
                            {BinDir() + "/vorna-backend", "--listen", "127.0.0.1:0", "--db", db(),
                             "--outbox", dir_ + "/outbox", "--ticket-secret", dir_ + "/ticket.key",
                             "--ticket-ttl", "5m", "--routes", dir_ + "/routes.json"},
                            log("backend.log"));
    const std::string listen = readyListen(log("backend.log"));
    ASSERT_FALSE(listen.empty()) << readFile(log("backend.log"));

    fs::copy_file(BinDir() + "/vorna-testsrv", dir_ + "/cs2.exe");
    fs::permissions(dir_ + "/cs2.exe", fs::perms::owner_all);
    fs::create_directories(dir_ + "/config/VornaBooster");
    std::ofstream(settingsPath()) << json{
        {"backendUrl", "http://" + listen},
        {"selectedGame", "cs2"},
        {"mode", "duplicate"}}.dump(2);
  }

  void TearDown() override {
    page_.reset();
    game_.reset();
    vb_.reset();
    if (backend_) {
      EXPECT_EQ(stopWithin(*backend_, 5s), 0) << readFile(log("backend.log"));
    }
    backend_.reset();
    chain_.Relay.reset();
    chain_.Echo.reset();
    topo_.reset();
    scratch_.reset();
  }

  std::string log(const std::string& name) const { return dir_ + "/" + name; }
  std::string db() const { return dir_ + "/db.sqlite"; }
  std::string settingsPath() const { return dir_ + "/config/VornaBooster/settings.json"; }
  std::string journal() const {
    return "\n--- VornaBoost ---\n" + readFile(log("vb.log")) + "\n--- backend ---\n" +
           readFile(log("backend.log"));
  }

  // Starts the program on the client host and opens the page's connection; false, with the
  // test failed, when either does not happen.
  bool launch() {
    const std::string err = launchHeadless(*topo_, "client", dir_, log("vb.log"), vb_, page_);
    if (!err.empty()) ADD_FAILURE() << err << journal();
    return err.empty();
  }

  // Ends the program the way the system does (SIGTERM); it must leave no diversion behind.
  void quit() {
    page_.reset();
    EXPECT_EQ(stopWithin(*vb_, 10s), 0) << journal();
    vb_.reset();
    EXPECT_EQ(diversionLeft(*topo_, "client"), "");
  }

  // A bound method's result; fails the test on no answer or an error.
  json call(const std::string& method, json args = json::array()) {
    auto r = page_->Call(method, std::move(args));
    if (!r) {
      ADD_FAILURE() << method << ": no answer" << journal();
      return json();
    }
    EXPECT_FALSE(r->contains("error")) << method << ": " << r->dump() << journal();
    return (*r)["result"];
  }

  // Polls GetState until `ok` holds for it (the account refresh runs in the background).
  json waitState(const std::function<bool(const json&)>& ok, std::chrono::seconds limit) {
    json st;
    const auto until = SteadyClock::now() + limit;
    do {
      st = call("GetState");
      if (ok(st)) return st;
      std::this_thread::sleep_for(200ms);
    } while (SteadyClock::now() < until);
    return st;
  }

  // The six-digit code of the newest letter in the backend's outbox.
  std::string outboxCode() {
    std::string newest;
    for (auto& e : fs::directory_iterator(dir_ + "/outbox")) {
      if (e.path().filename().string()[0] != '.' && e.path().string() > newest) {
        newest = e.path().string();
      }
    }
    std::smatch m;
    const std::string text = readFile(newest);
    if (!std::regex_search(text, m, std::regex(": (\\d{6})"))) return "";
    return m[1];
  }

  // Starts the game (sending 100 datagrams a second to the echo behind the exit) until stopped.
  void play(const std::string& out) {
    game_ = topo_->Spawn(
        "client",
        {dir_ + "/cs2.exe", "--game", chain_.EchoAddr(), "--rate", "100", "--size", "128"},
        log(out));
  }
  // Stops the game; its final line counts every echo that came back.
  std::pair<int, int> stopGame(const std::string& out) {
    EXPECT_EQ(stopWithin(*game_, 3s), 0);
    game_.reset();
    return gameCounts(readFile(log(out)));
  }

  static bool hasServer(const json& st, const std::string& id) {
    if (!st.contains("servers") || !st["servers"].is_array()) return false;
    for (const auto& s : st["servers"]) {
      if (s.value("id", "") == id) return true;
    }
    return false;
  }

  std::unique_ptr<Topology> topo_;
  std::optional<testutil::ScratchDir> scratch_;
  std::string dir_;
  ExitChain chain_{kClient, kExit, kExitOut, kServer, ""};
  std::unique_ptr<Process> backend_, vb_, game_;
  std::unique_ptr<Page> page_;
};

TEST_F(AccountNetns, SignedInBoostRenewsItsTicketAndStopsWhenTheAccountIsDisabled) {
  ASSERT_TRUE(launch());
  json st = call("GetState");
  EXPECT_EQ(st["account"]["enabled"], true) << st["account"].dump() << journal();
  EXPECT_EQ(st["account"]["loggedIn"], false) << st["account"].dump();
  EXPECT_FALSE(hasServer(st, kGroup)) << "routes before sign-in: " << st["servers"].dump();
  // Signed out, nothing starts.
  auto refused = page_->Call("Start");
  ASSERT_TRUE(refused) << journal();
  EXPECT_TRUE(refused->contains("error")) << refused->dump();
  EXPECT_EQ((*refused)["result"]["status"]["state"], "idle");

  // Registration: the backend mails a code, which signs the account in.
  json reg = call("Register", json::array({kEmail, kPassword}));
  EXPECT_EQ(reg["status"], "verify") << reg.dump();
  EXPECT_EQ(reg["email"], kEmail);
  const std::string code = outboxCode();
  ASSERT_EQ(code.size(), 6u) << "no code in the outbox" << journal();
  json verified = call("Verify", json::array({kEmail, code}));
  EXPECT_EQ(verified["status"], "ok") << verified.dump() << journal();
  EXPECT_EQ(verified["state"]["account"]["loggedIn"], true) << verified.dump();

  // Out and in again with the password; the typed address in another case is the same account,
  // and the page is told the backend's spelling.
  json out = call("Logout");
  EXPECT_EQ(out["account"]["loggedIn"], false) << out["account"].dump();
  EXPECT_EQ(out["account"]["email"], kEmail) << "the e-mail is kept for the next sign-in";
  json in = call("Login", json::array({"Player@Example.RU", kPassword}));
  EXPECT_EQ(in["status"], "ok") << in.dump() << journal();
  EXPECT_EQ(in["email"], kEmail);
  EXPECT_EQ(json::parse(readFile(settingsPath())).value("accountEmail", ""), kEmail);
  EXPECT_NE(json::parse(readFile(settingsPath())).value("accountToken", ""), "");

  // The servers are the backend's routes, grouped, online once the backend's probe reached
  // the exit.
  st = waitState(
      [](const json& s) {
        for (const auto& v : s["servers"]) {
          if (v.value("id", "") == kGroup) return v.value("online", false);
        }
        return false;
      },
      15s);
  ASSERT_TRUE(hasServer(st, kGroup)) << st["servers"].dump() << journal();
  EXPECT_EQ(st["account"]["loggedIn"], true);
  json chosen = call("SelectServer", json::array({kGroup}));
  EXPECT_EQ(chosen["selectedServer"], kGroup) << chosen.dump();
  std::string gameName;
  for (const auto& g : st["games"]) {
    if (g.value("id", "") == "cs2") gameName = g.value("name", "");
  }

  // The boost runs on a ticket from the backend: the exit has no other key.
  size_t mark = page_->Mark();
  json started = call("Start");
  ASSERT_EQ(started["status"]["state"], "active") << started.dump() << journal();
  EXPECT_EQ(started["status"]["server"], kGroup);
  const auto since = started["status"]["since"];

  // The game plays across the ticket's renewal and must not lose a single echo to it.
  play("game1.out");
  const auto renewBy = SteadyClock::now() + kRenewalWithin;
  while (readFile(log("vb.log")).find("ключ доступа обновлён") == std::string::npos &&
         SteadyClock::now() < renewBy) {
    page_->ReadWhile([] { return true; }, 500ms);
  }
  ASSERT_NE(readFile(log("vb.log")).find("ключ доступа обновлён"), std::string::npos)
      << "the ticket was not renewed" << journal();
  page_->ReadWhile([] { return true; }, 2s);  // traffic under the new ticket

  // The activity reports reached the backend: it lists this computer as playing the game.
  json devices = call("Devices");
  ASSERT_TRUE(devices.is_array()) << devices.dump();
  bool reported = false;
  for (const auto& d : devices) {
    if (!d.value("current", false)) continue;
    EXPECT_EQ(d.value("state", ""), "playing") << d.dump();
    EXPECT_EQ(d.value("game", ""), gameName) << d.dump();
    reported = true;
  }
  EXPECT_TRUE(reported) << "this device is not in the list: " << devices.dump();

  auto [sent, recvd] = stopGame("game1.out");
  EXPECT_GT(sent, 1000) << readFile(log("game1.out"));
  EXPECT_EQ(recvd, sent) << readFile(log("game1.out")) << journal();
  EXPECT_EQ(chain_.Echo->Peers(), std::set<std::string>{kExitOut}) << journal();
  // Renewed in place: the session never stopped or restarted.
  st = call("GetState");
  EXPECT_EQ(st["status"]["state"], "active");
  EXPECT_EQ(st["status"]["since"], since);
  EXPECT_EQ(page_->StatesSince(mark), (std::vector<std::string>{"starting", "active"}));

  // A restart keeps the login: the saved token is used without asking anything.
  quit();
  ASSERT_TRUE(launch());
  st = waitState([](const json& s) { return hasServer(s, kGroup); }, 15s);
  EXPECT_EQ(st["account"]["loggedIn"], true) << st["account"].dump() << journal();
  EXPECT_EQ(st["account"]["email"], kEmail);
  ASSERT_TRUE(hasServer(st, kGroup)) << st["servers"].dump() << journal();
  EXPECT_EQ(st["selectedServer"], kGroup);
  started = call("Start");
  ASSERT_EQ(started["status"]["state"], "active") << started.dump() << journal();
  play("game2.out");

  // The operator disables the account: the next ticket renewal is refused, the program stops
  // boosting with the reason, and the page shows it signed out.
  ASSERT_EQ(
      topo_->Run("client", {BinDir() + "/vorna-backend", "user", "disable", kEmail, "--db", db()}),
      0);
  mark = page_->Mark();
  std::optional<json> halted;
  const auto haltBy = SteadyClock::now() + kRenewalWithin;
  while (!halted && SteadyClock::now() < haltBy) {
    auto ev = page_->WaitEvent("status", 1s);
    if (ev && ev->value("state", "") == "idle") halted = ev;
  }
  ASSERT_TRUE(halted) << "the boost did not stop" << journal();
  EXPECT_EQ(halted->value("error", ""), kLostReason) << halted->dump();
  st = call("GetState");
  EXPECT_EQ(st["status"]["state"], "idle");
  EXPECT_EQ(st["account"]["enabled"], true);
  EXPECT_EQ(st["account"]["loggedIn"], false) << st["account"].dump();
  EXPECT_EQ(st["account"]["email"], kEmail) << "the e-mail is offered again";
  EXPECT_FALSE(hasServer(st, kGroup)) << "the account's routes stay after the login is gone";
  // The status is told before the sessions have finished stopping; their diversion goes with
  // them.
  EXPECT_TRUE(testutil::Eventually([&] { return diversionLeft(*topo_, "client").empty(); }))
      << diversionLeft(*topo_, "client") << journal();
  const json saved = json::parse(readFile(settingsPath()));
  EXPECT_EQ(saved.value("accountToken", ""), "") << "the refused token is still saved";
  EXPECT_EQ(saved.value("accountEmail", ""), kEmail);

  // The game goes on directly: its echoes come back, and the server sees the client itself.
  std::this_thread::sleep_for(1s);
  auto [sent2, recvd2] = stopGame("game2.out");
  EXPECT_GT(sent2, 0);
  EXPECT_GE(recvd2, sent2 * 9 / 10) << readFile(log("game2.out"));
  EXPECT_EQ(chain_.Echo->Peers(), (std::set<std::string>{kClient, kExitOut})) << journal();

  quit();
}

}  // namespace
}  // namespace vb::netns
