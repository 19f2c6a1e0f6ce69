// A dead exit never strands the game, with every piece real: `VornaBoost --headless` signed in
// to `vorna-backend`, whose one server group "EU" has two nodes — exit A (the less loaded, so
// the boost starts there) and exit B, each a `vorna-exit` on a host of its own — and a game
// (cs2.exe, 100 datagrams/s) echoed by a server behind both. The exits are frozen and thawed
// with SIGSTOP/SIGCONT while the game plays; the server records every datagram with the address
// it came from, so the test sees when the game moved and how many datagrams it lost.
//
//   client 10.237.1.1 ── 10.237.1.2 exitA 44.237.2.1 ── 44.237.2.2 server
//          10.237.3.1 ── 10.237.3.2 exitB 44.237.4.1 ── 44.237.4.2
//
// The client's own route to the server goes through exit A's host (its kernel forwards even
// while the relay process is frozen), so traffic that goes direct arrives from 10.237.1.1.
//
// Steps: freeze A → the game's datagrams come through B within 4 s; thaw A and freeze B → with
// no third node (A stranded this boost already) the game goes direct within 4 s; the probes
// find A answering again and the boost comes back on it by itself within 35 s of A's thaw. The
// status the page gets is checked at each step; the longest gap and the datagrams lost at each
// transition are printed.
#include "tests/netns/netns.h"
#include "tests/netns/page.h"
#include "tests/netns/testutil.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kClient = "10.237.1.1";
constexpr const char* kExitA = "10.237.1.2";
constexpr const char* kExitAOut = "44.237.2.1";
constexpr const char* kServer = "44.237.2.2";
constexpr const char* kClientB = "10.237.3.1";
constexpr const char* kExitB = "10.237.3.2";
constexpr const char* kExitBOut = "44.237.4.1";
constexpr const char* kServerB = "44.237.4.2";

const std::string kEmail = "failover@example.ru";
const std::string kPassword = "correct horse battery";
const std::string kGroup = "group-EU";

// One transition as the server saw it: how long after `from` the game came through the new
// way, the longest silence between two of its datagrams (the last one before `from` included),
// and the sequence numbers that never arrived. A thawed exit still forwards what waited in its
// socket since it froze; those stale datagrams (numbered before the window) count for neither
// figure.
struct Transition {
  std::string name;
  double moveMs = 0;
  double gapMs = 0;
  int64_t lost = 0;
};

Transition measure(const std::string& name, const std::vector<PeerEcho::Hit>& hits,
                   SteadyClock::time_point from, SteadyClock::time_point to,
                   SteadyClock::time_point moved) {
  Transition t{name};
  t.moveMs = std::chrono::duration<double, std::milli>(moved - from).count();
  // The silence is counted from the last datagram before `from`.
  uint64_t lo = 0;
  std::optional<SteadyClock::time_point> prev;
  for (const auto& h : hits) {
    if (h.at >= from) continue;
    lo = std::max(lo, h.seq + 1);
    prev = std::max(prev.value_or(h.at), h.at);
  }
  uint64_t hi = 0;
  std::set<uint64_t> seen;
  for (const auto& h : hits) {
    if (h.at < from || h.at > to || h.seq < lo) continue;
    if (prev) {
      t.gapMs = std::max(t.gapMs, std::chrono::duration<double, std::milli>(h.at - *prev).count());
    }
    prev = h.at;
    hi = std::max(hi, h.seq);
    seen.insert(h.seq);
  }
  if (!seen.empty()) t.lost = static_cast<int64_t>(hi - lo + 1 - seen.size());
  return t;
}

class FailoverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    scratch_.emplace("vbfo");
    if (std::getenv("VB_KEEP_LOGS")) scratch_->Keep();
    dir_ = scratch_->Path();
    ASSERT_EQ(std::system((BinDir() + "/vorna-backend keygen " + dir_ + "/ticket.key").c_str()), 0);
    topo_ = std::make_unique<Topology>("vbfo");
    Topology& t = *topo_;
    for (const char* h : {"client", "exitA", "exitB", "server"}) t.AddHost(h);
    t.Link("client", std::string(kClient) + "/24", "exitA", std::string(kExitA) + "/24");
    t.Link("client", std::string(kClientB) + "/24", "exitB", std::string(kExitB) + "/24");
    t.Link("exitA", std::string(kExitAOut) + "/24", "server", std::string(kServer) + "/24");
    t.Link("exitB", std::string(kExitBOut) + "/24", "server", std::string(kServerB) + "/24");
    t.Run("client", {"ip", "route", "add", "default", "via", kExitA});
    t.Run("exitA", {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    t.Run("exitB", {"ip", "route", "add", "default", "via", kServerB});
    t.Run("server", {"ip", "route", "add", "default", "via", kExitAOut});
    {
      auto g = t.Enter("server");
      echo_ = std::make_unique<PeerEcho>(kServer, 9000);
    }
    for (auto [host, addr, relay] :
         {std::tuple{"exitA", kExitA, &relayA_}, std::tuple{"exitB", kExitB, &relayB_}}) {
      *relay = t.Spawn(host,
                       {BinDir() + "/vorna-exit", "--listen", std::string(addr) + ":7000",
                        "--ticket-secret", dir_ + "/ticket.key"},
                       log(std::string(host) + ".log"));
    }

    auto route = [](int id, const char* name, const char* exit, double load) {
      return json{{"id", id},     {"name", name},  {"group", "EU"}, {"region", "de"},
                  {"exit", exit}, {"purpose", ""}, {"load", load},  {"entries", json::array()}};
    };
    std::ofstream(dir_ + "/routes.json")
        << json{{"routes", json::array({route(1, "Узел A", "10.237.1.2:7000", 0.1),
                                        route(2, "Узел B", "10.237.3.2:7000", 0.5)})},
                {"ruGameNets", json::array()}};
    const std::string add = "printf '%s\\n' '" + kPassword + "' | " + BinDir() +
                            "/vorna-backend user add " + kEmail + " --db " + dir_ +
                            "/db.sqlite >/dev/null";
    ASSERT_EQ(std::system(add.c_str()), 0);
    backend_ = t.Spawn("client",
                       {BinDir() + "/vorna-backend", "--listen", "127.0.0.1:0", "--db",
                        dir_ + "/db.sqlite", "--outbox", dir_ + "/outbox", "--ticket-secret",
                        dir_ + "/ticket.key", "--routes", dir_ + "/routes.json"},
                       log("backend.log"));
    const std::string listen = readyListen(log("backend.log"));
    ASSERT_FALSE(listen.empty()) << readFile(log("backend.log"));
    ASSERT_TRUE(relayA_->Running()) << readFile(log("exitA.log"));
    ASSERT_TRUE(relayB_->Running()) << readFile(log("exitB.log"));

    fs::copy_file(BinDir() + "/vorna-testsrv", dir_ + "/cs2.exe");
    fs::permissions(dir_ + "/cs2.exe", fs::perms::owner_all);
    fs::create_directories(dir_ + "/config/VornaBooster");
    // The failover settings stay at their defaults (deadAfter 3 s, "group").
    std::ofstream(settingsPath()) << json{
        {"backendUrl", "http://" + listen},
        {"selectedGame", "cs2"},
        {"selectedServer", kGroup},
        {"mode", "duplicate"}}.dump(2);
  }

  void TearDown() override {
    // A frozen process handles no SIGTERM: thaw everything before it is stopped.
    for (auto* p : {&relayA_, &relayB_}) {
      if (*p) kill((*p)->Pid(), SIGCONT);
    }
    page_.reset();
    game_.reset();
    vb_.reset();
    backend_.reset();
    relayA_.reset();
    relayB_.reset();
    echo_.reset();
    topo_.reset();
    scratch_.reset();
  }

  std::string log(const std::string& name) const { return dir_ + "/" + name; }
  std::string settingsPath() const { return dir_ + "/config/VornaBooster/settings.json"; }
  std::string journal() const {
    return "\n--- VornaBoost ---\n" + readFile(log("vb.log")) + "\n--- game ---\n" +
           readFile(log("game.out"));
  }

  json call(const std::string& method, json args = json::array()) {
    auto r = page_->Call(method, std::move(args));
    if (!r) {
      ADD_FAILURE() << method << ": no answer" << journal();
      return json();
    }
    EXPECT_FALSE(r->contains("error")) << method << ": " << r->dump() << journal();
    return (*r)["result"];
  }

  // Polls the status until `ok` holds for it; the last one seen either way.
  json waitStatus(const std::function<bool(const json&)>& ok, std::chrono::milliseconds limit) {
    json st;
    const auto until = SteadyClock::now() + limit;
    do {
      st = call("GetState")["status"];
      if (ok(st)) return st;
      std::this_thread::sleep_for(100ms);
    } while (SteadyClock::now() < until);
    return st;
  }

  // Waits for the first datagram from `from` after `t`; none within `limit`.
  std::optional<PeerEcho::Hit> waitFrom(const std::string& from, SteadyClock::time_point t,
                                        std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    do {
      if (auto h = echo_->FirstFrom(from, t)) return h;
      std::this_thread::sleep_for(20ms);
    } while (SteadyClock::now() < until);
    return std::nullopt;
  }

  std::unique_ptr<Topology> topo_;
  std::optional<testutil::ScratchDir> scratch_;
  std::string dir_;
  std::unique_ptr<PeerEcho> echo_;
  std::unique_ptr<Process> relayA_, relayB_, backend_, vb_, game_;
  std::unique_ptr<Page> page_;
};

TEST_F(FailoverNetns, FrozenExitsMoveTheGameToTheGroupThenDirectThenBack) {
  const std::string err = launchHeadless(*topo_, "client", dir_, log("vb.log"), vb_, page_);
  ASSERT_EQ(err, "") << journal();
  json in = call("Login", json::array({kEmail, kPassword}));
  ASSERT_EQ(in.value("status", ""), "ok") << in.dump() << journal();
  // The routes come with the account's refresh, online once the backend's probe reached the
  // exits (both at once: it probes every route in one round).
  const auto until = SteadyClock::now() + 20s;
  bool online = false;
  while (!online && SteadyClock::now() < until) {
    for (const auto& s : call("GetState").value("servers", json::array())) {
      online = online || (s.value("id", "") == kGroup && s.value("online", false));
    }
    if (!online) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(online) << journal();
  json started = call("Start");
  ASSERT_EQ(started["status"]["state"], "active") << started.dump() << journal();

  game_ = topo_->Spawn("client",
                       {dir_ + "/cs2.exe", "--game", std::string(kServer) + ":9000", "--rate",
                        "100", "--size", "128"},
                       log("game.out"));
  const auto playing = SteadyClock::now();
  ASSERT_TRUE(waitFrom(kExitAOut, playing, 5s))
      << "the game does not go through exit A" << journal();
  std::this_thread::sleep_for(1s);

  std::vector<Transition> figures;
  // 1. A freezes: the game is moved to B.
  const auto freezeA = SteadyClock::now();
  ASSERT_EQ(kill(relayA_->Pid(), SIGSTOP), 0);
  json st = waitStatus([](const json& s) { return s.value("health", "") == "stranded"; }, 5s);
  EXPECT_EQ(st.value("health", ""), "stranded") << st.dump() << journal();
  EXPECT_EQ(st["state"], "active");
  EXPECT_NE(st.value("note", "").find("Сервер Vorna не отвечает"), std::string::npos) << st.dump();
  auto viaB = waitFrom(kExitBOut, freezeA, 10s);
  ASSERT_TRUE(viaB) << "the game never came through exit B" << journal();
  EXPECT_LT(viaB->at - freezeA, 4s) << journal();
  st = waitStatus([](const json& s) { return !s.contains("health"); }, 5s);
  EXPECT_FALSE(st.contains("health")) << st.dump();
  EXPECT_EQ(st["state"], "active");
  std::this_thread::sleep_for(2s);
  figures.push_back(measure("A frozen -> B", echo_->Hits(), freezeA, SteadyClock::now(), viaB->at));

  // 2. A thaws, B freezes: no node left that has not failed this boost, so direct.
  ASSERT_EQ(kill(relayA_->Pid(), SIGCONT), 0);
  const auto thawA = SteadyClock::now();
  const auto freezeB = SteadyClock::now();
  ASSERT_EQ(kill(relayB_->Pid(), SIGSTOP), 0);
  auto direct = waitFrom(kClient, freezeB, 10s);
  ASSERT_TRUE(direct) << "the game never went direct" << journal();
  EXPECT_LT(direct->at - freezeB, 4s) << journal();
  st = waitStatus([](const json& s) { return s.value("health", "") == "direct"; }, 3s);
  EXPECT_EQ(st.value("health", ""), "direct") << st.dump() << journal();
  EXPECT_EQ(st["state"], "active");
  EXPECT_EQ(st.value("note", ""),
            "Сервер Vorna не отвечает — игра идёт напрямую, без ускорения. Ускорение вернётся "
            "само, как только сервер ответит.");
  EXPECT_EQ(diversionLeft(*topo_, "client"), "") << "direct means no capture";
  figures.push_back(
      measure("B frozen -> direct", echo_->Hits(), freezeB - 500ms, direct->at + 2s, direct->at));

  // 3. The probes find A answering: the boost returns on its own.
  auto back = waitFrom(kExitAOut, direct->at, 40s);
  ASSERT_TRUE(back) << "the boost did not come back" << journal();
  EXPECT_LT(back->at - thawA, 35s) << journal();
  st = waitStatus([](const json& s) { return !s.contains("health"); }, 5s);
  EXPECT_FALSE(st.contains("health")) << st.dump();
  EXPECT_EQ(st["state"], "active");
  std::this_thread::sleep_for(2s);
  // Measured from the moment the game went direct; the boost's return is what moved it.
  figures.push_back(
      measure("direct -> back on A", echo_->Hits(), direct->at + 1s, SteadyClock::now(), back->at));
  const double backAfterThaw = std::chrono::duration<double>(back->at - thawA).count();
  ASSERT_EQ(kill(relayB_->Pid(), SIGCONT), 0);

  const std::string vbLog = readFile(log("vb.log"));
  EXPECT_NE(vbLog.find("level=WARN msg=\"сервер Vorna не отвечает\""), std::string::npos);
  EXPECT_NE(vbLog.find("msg=\"переход на другой сервер группы\""), std::string::npos);
  EXPECT_NE(vbLog.find("трафик идёт напрямую"), std::string::npos);
  EXPECT_NE(vbLog.find("ускорение снова включено"), std::string::npos);

  call("Stop");
  EXPECT_EQ(stopWithin(*game_, 3s), 0);
  for (const auto& f : figures) {
    std::printf(
        "failover: %-20s through the new way after %7.1f ms, longest gap %7.1f ms, "
        "lost %lld\n",
        f.name.c_str(), f.moveMs, f.gapMs, static_cast<long long>(f.lost));
  }
  std::printf("failover: boost back on A %.1f s after A was thawed\n", backAfterThaw);
  std::fflush(stdout);
}

}  // namespace
}  // namespace vb::netns
