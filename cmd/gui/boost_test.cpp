/*
 * Runs the whole application against a fake host, clock and session starter, and checks what the
 * boost starts, stops, logs and sends. A test prepares settings and dependencies on a Harness,
 * calls startup(), drives the app through its commands or through AppPeer, and then reads the
 * recorded sessions and events. Sessions are told apart by priority: 0 is the game's, -2 the
 * browser's. The first group covers configuration and plain life cycles, the second places where
 * two operations overlap, the third the failover between the nodes of a group.
 */
#include "cmd/gui/testing.h"

#include <openssl/evp.h>

namespace vb::gui {
namespace {

using namespace std::chrono_literals;

// The tests compare the full list, in order, so a surplus or missing status event fails them as
// well as a wrong one.
std::vector<std::string> states(const FakeHost& h) {
  std::vector<std::string> out;
  for (const auto& s : h.named("status")) out.push_back(s["state"].get<std::string>());
  return out;
}

// A backend that hands out tickets; the server lists come from setRelays.
class FakeAccount : public AccountAPI {
 public:
  // Answers the ticket request alone; another method or path gets an error, yet is still counted
  // in `calls`.
  core::Error call(const core::Context&, const std::string& method, const std::string& path,
                   const std::string&, const json*, json* out) override {
    ++calls;
    if (method != "POST" || path != "/api/ticket" || !out) return core::Error::New("unexpected");
    // The first byte is 7 and the others are zero, so a test can recognise this key in a session
    // by Key[0].
    unsigned char key[32] = {7};
    // Base64 turns 32 bytes into 11 groups of 4 characters, 44 in all; with the closing NUL that
    // EVP_EncodeBlock writes it fits into 64, and the buffer can be read as a C string.
    unsigned char b64[64];
    EVP_EncodeBlock(b64, key, 32);
    *out = {{"ticket", "dGlja2V0"},
            {"key", reinterpret_cast<char*>(b64)},
            {"expires", "2099-01-01T00:00:00Z"}};
    return {};
  }
  // Atomic because tickets may be asked for from background threads as well as the test's own.
  std::atomic<int> calls{0};
};

// Walks one app through a failed start, a good one, a stop and a stop while idle, clearing the
// recorded events before each step so that each list shows that step alone.
TEST(Boost, FailedStartGoesIdleWithTheReasonAndTheNextStartClearsIt) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
  });
  h.starter.fail = [](const booster::StartConfig&) {
    return core::Error::New("перехват: нет прав на перехват пакетов");
  };
  TestApp& app = h.startup();
  h.host.clear();

  auto [st, err] = app.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "перехват: нет прав на перехват пакетов");
  EXPECT_EQ(st.Status.State, "idle");
  EXPECT_EQ(st.Status.Error, "перехват: нет прав на перехват пакетов");
  // Since is filled in only on reaching "active", which this start never did.
  EXPECT_EQ(st.Status.Since, 0);
  EXPECT_FALSE(AppPeer::boosting(app));
  EXPECT_EQ(states(h.host), (std::vector<std::string>{"starting", "idle"}));
  EXPECT_TRUE(h.sink->Has("не удалось запустить ускорение"));

  // The error of the first attempt has to be gone from the "starting" status on, as Start builds
  // that status anew.
  h.starter.fail = nullptr;
  h.host.clear();
  std::tie(st, err) = app.Start();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.Status, (Status{"active", "cs2", "s1", "", 1700000000000, "", ""}));
  EXPECT_EQ(states(h.host), (std::vector<std::string>{"starting", "active"}));
  EXPECT_EQ(h.host.tray->title, "Остановить ускорение");

  auto game = h.starter.byPriority(0);
  // One session, not two: the failed attempt left none behind.
  ASSERT_EQ(game.size(), 1u);
  h.host.clear();
  std::tie(st, err) = app.Stop();
  EXPECT_FALSE(err);
  EXPECT_EQ(st.Status, Status{});
  EXPECT_EQ(states(h.host), (std::vector<std::string>{"stopping", "idle"}));
  // No application is enabled, so with the boost off nothing wants the game session and the
  // reconcile stops it.
  EXPECT_EQ(game[0]->stops(), 1);
  EXPECT_EQ(AppPeer::session(app), nullptr);

  // Stop while idle: the state, no error, and nothing sent.
  h.host.clear();
  std::tie(st, err) = app.Stop();
  EXPECT_FALSE(err);
  EXPECT_EQ(st.Status.State, "idle");
  EXPECT_TRUE(h.host.events().empty());
}

// Each refusal is found before Start changes anything, so the reason is in the returned error
// alone: no status event, no session. In the second case a game is selected, but visibleGame does
// not find its id.
TEST(Boost, StartRefusals) {
  struct Case {
    const char* name;
    std::string game;
    bool withServer;
    const char* want;
  } cases[] = {
      {"no game", "", true, "выберите игру"},
      {"hidden game", "lol", true, "выберите игру"},
      {"no server", "cs2", false, "добавьте и выберите сервер"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.writeSettings([&](settings::Settings& s) {
      if (c.withServer) s.Servers = {makeServer("s1", "Франкфурт", "DE")};
      s.SelectedGame = c.game;
    });
    TestApp& app = h.startup();
    h.host.clear();
    auto [st, err] = app.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(st.Status.State, "idle");
    EXPECT_TRUE(h.host.named("status").empty());
    EXPECT_TRUE(h.starter.started().empty());
  }
}

// Follows the settings into the start configuration. The server's own address and its forwarder
// become two paths in that order, and the general TCP switch applies because this game has no
// lobby rule.
TEST(Boost, GameSessionConfigurationAndKey) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    auto srv = makeServer("s1", "Франкфурт", "DE");
    srv.Forwarders = {"127.0.0.1:40002"};
    s.Servers = {srv};
    s.SelectedGame = "cs2";
    s.TunnelTCP = true;
    s.Mode = tunnel::ModeBest;
  });
  TestApp& app = h.startup();
  ASSERT_FALSE(app.Start().second);
  auto game = h.starter.byPriority(0);
  ASSERT_EQ(game.size(), 1u);
  const auto& cfg = game[0]->cfg;
  EXPECT_EQ(cfg.Credentials.PSK, "secret-psk-1");
  EXPECT_EQ(cfg.Mode, tunnel::ModeBest);
  EXPECT_EQ(cfg.Paths, (std::vector<tunnel::PathConfig>{{"Напрямую", "127.0.0.1:40001", ""},
                                                        {"Маршрут 2", "127.0.0.1:40002", ""}}));
  EXPECT_EQ(cfg.Targets, (booster::Targets{{"cs2.exe"}, true, {}}));
  EXPECT_FALSE(cfg.DNS.IsValid());
  EXPECT_FALSE(cfg.Split);
  EXPECT_FALSE(cfg.Credentials.HasTicket());
  // Server and mode only: no DNS through the exit, no second exit and no failover node adds a
  // suffix. With `dns` false the flush is not called either.
  EXPECT_EQ(AppPeer::sessKey(app), "s1|best");
  EXPECT_EQ(h.flushes, 0);
}

TEST(Boost, PubgResolvesDNSThroughTheExitAndCarriesLobbyTCP) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Москва", "RU")};
    s.SelectedGame = "pubg";
    // Off while the lobby switch is on: the `true` expected in the targets below can then come
    // only from PUBGLobby.
    s.TunnelTCP = false;
    s.PUBGLobby = true;
  });
  // The blank after the comma checks the trimming in parseList; both names must follow the game's
  // own process.
  h.deps.extraProcesses = "TslGame_BE.exe, ExtraHelper.exe";
  TestApp& app = h.startup();
  ASSERT_FALSE(app.Start().second);
  auto game = h.starter.byPriority(0);
  ASSERT_EQ(game.size(), 1u);
  EXPECT_EQ(game[0]->cfg.Targets,
            (booster::Targets{{"TslGame.exe", "TslGame_BE.exe", "ExtraHelper.exe"}, true, {}}));
  EXPECT_EQ(game[0]->cfg.DNS.ToString(), "1.1.1.1:53");
  // No backend, so no routes and no second exit.
  EXPECT_FALSE(game[0]->cfg.Split);
  EXPECT_EQ(AppPeer::sessKey(app), "s1|duplicate|dns");
  EXPECT_EQ(h.flushes, 1);
  EXPECT_TRUE(h.sink->Has("DNS через сервер, кэш DNS очищен"));
}

// Loads of 0.95 and 0.2 make the second node the choice, and its key and address, not the group's,
// reach the session. The settings name no server, so the built-in group is taken as selected.
TEST(Boost, GroupStartsOnTheLeastLoadedNodeAndLogsItsLoad) {
  Harness h;
  settings::Server g = makeServer("grp", "Европа", "DE");
  auto n1 = makeServer("n1", "Европа-1", "DE", "127.0.0.1:41001", "node-one-key");
  n1.Load = 0.95;
  auto n2 = makeServer("n2", "Европа-2", "DE", "127.0.0.1:41002", "node-two-key");
  n2.Load = 0.2;
  g.Nodes = {n1, n2};
  h.builtin = {g};
  h.writeSettings([](settings::Settings& s) { s.SelectedGame = "cs2"; });
  TestApp& app = h.startup();
  auto [st, err] = app.Start();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.SelectedServer, "grp");
  auto game = h.starter.byPriority(0);
  ASSERT_EQ(game.size(), 1u);
  EXPECT_EQ(game[0]->cfg.Credentials.PSK, "node-two-key");
  EXPECT_EQ(game[0]->cfg.Paths[0].Addr, "127.0.0.1:41002");
  // The key carries the group's id rather than the node's, so a later shift in load does not by
  // itself restart the session.
  EXPECT_EQ(AppPeer::sessKey(app), "grp|duplicate");
  // The load is logged as a whole percentage: 0.2 * 100 becomes 20%.
  EXPECT_TRUE(h.sink->Has("msg=\"выбран сервер группы\" group=Европа node=Европа-2 load=20%"))
      << h.sink->Text();
}

// Three lists in turn: the start, a change that keeps the key and so only retargets, and a change
// of the key that replaces the session.
TEST(Boost, RelayListChangesRetargetOrRestartByKey) {
  Harness h;
  auto acct = std::make_shared<FakeAccount>();
  h.deps.acct = acct;
  h.writeSettings([](settings::Settings& s) {
    s.SelectedGame = "cs2";
    s.SelectedServer = "group-A";
  });
  TestApp& app = h.startup();
  AppPeer::setToken(app, "tok");

  auto group = [](double l1, double l2) {
    settings::Server g = makeServer("group-A", "A", "DE");
    auto a = makeServer("route-1", "A1", "DE", "127.0.0.1:42001", "");
    a.Load = l1;
    auto b = makeServer("route-2", "A2", "DE", "127.0.0.1:42002", "");
    b.Load = l2;
    g.Nodes = {a, b};
    return g;
  };
  // Loads of 0.1 and 0.5 put the start on route-1.
  app.setRelays({group(0.1, 0.5), makeServer("group-B", "B", "NL")}, {}, {}, {});
  ASSERT_FALSE(app.Start().second);
  auto started = h.starter.byPriority(0);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0]->cfg.Credentials.HasTicket());
  EXPECT_EQ(started[0]->cfg.Credentials.Key[0], 7);
  EXPECT_EQ(acct->calls, 1);

  // Another node is now the least loaded, but the group id is the same: keep and retarget.
  app.setRelays({group(0.8, 0.1), makeServer("group-B", "B", "NL")}, {}, {}, {});
  ASSERT_FALSE(AppPeer::reconcile(app));
  EXPECT_EQ(h.starter.byPriority(0).size(), 1u);
  EXPECT_EQ(started[0]->stops(), 0);
  ASSERT_EQ(started[0]->retargets().size(), 1u);
  EXPECT_EQ(started[0]->retargets()[0].Processes, std::vector<std::string>{"cs2.exe"});

  // The selected group vanished: the first route takes over, under another key.
  app.setRelays({makeServer("group-B", "B", "NL")}, {}, {}, {});
  ASSERT_FALSE(AppPeer::reconcile(app));
  EXPECT_EQ(started[0]->stops(), 1);
  ASSERT_EQ(h.starter.byPriority(0).size(), 2u);
  EXPECT_EQ(AppPeer::sessKey(app), "group-B|duplicate");
  EXPECT_EQ(acct->calls, 1) << "a held ticket with years to live is reused";
}

// Feeds one list of routes to autoSplit with different main servers and checks which route becomes
// the second exit and which side's networks it gets.
TEST(Boost, AutomaticSecondExit) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.SelectedGame = "pubg"; });
  TestApp& app = h.startup();
  auto offline = makeServer("de-off", "Берлин", "DE");
  offline.Offline = true;
  const auto ru1 = makeServer("ru1", "Москва", "RU", "127.0.0.1:43001", "ru-one-key");
  const auto ru2 = makeServer("ru2", "Питер", "RU", "127.0.0.1:43002", "ru-two-key");
  const auto de2 = makeServer("de2", "Франкфурт", "DE", "127.0.0.1:43003", "de-two-key");
  const auto nl = makeServer("nl", "Амстердам", "NL", "127.0.0.1:43004", "nl-key");
  const auto de3 = makeServer("de3", "Мюнхен", "DE", "127.0.0.1:43005", "de-three-key");
  // The order matters. For ru1 the offline route is skipped, de2 is taken first, nl does not
  // displace it and de3 does, being a later one of the preferred region. For de2 and nl the
  // candidates are ru1 and ru2, and the first stays because Russia is not the preferred region.
  app.setRelays({ru1, offline, de2, nl, de3, ru2}, {}, {}, {});

  struct Case {
    const char* name;
    std::string game;
    settings::Server main;
    std::string wantPSK;  // empty: no second exit
    bool wantOnly;
  } cases[] = {
      {"RU main: last online DE, Except", "pubg", ru1, "de-three-key", false},
      {"DE main: first online RU, Only", "pubg", de2, "ru-one-key", true},
      {"NL main counts as not Russian", "pubg", nl, "ru-one-key", true},
      {"other games never split", "cs2", ru1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = AppPeer::autoSplit(app, c.game, c.main);
    if (c.wantPSK.empty()) {
      EXPECT_FALSE(sp);
      continue;
    }
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->PSK, c.wantPSK);
    // Just one of the two lists may be filled: Only for a main server abroad, Except for one at
    // home.
    EXPECT_EQ(sp->Only.empty(), !c.wantOnly);
    EXPECT_EQ(sp->Except.empty(), c.wantOnly);
    EXPECT_EQ(c.wantOnly ? sp->Only : sp->Except, defaultRuNets());
  }
  EXPECT_TRUE(h.sink->Has("server=Мюнхен node=Мюнхен ru_only=false"));
  EXPECT_TRUE(h.sink->Has("server=Москва node=Москва ru_only=true"));

  // Networks from the backend replace the defaults; only Russian routes left: no candidate.
  app.setRelays({ru1, ru2, de2}, {}, {}, parseNets({"5.6.7.8/16"}));
  auto sp = AppPeer::autoSplit(app, "pubg", ru1);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->Except, parseNets({"5.6.0.0/16"}));
  app.setRelays({ru1, ru2}, {}, {}, {});
  EXPECT_FALSE(AppPeer::autoSplit(app, "pubg", ru1));
  ASSERT_FALSE(app.SetAutoRoute(false).second);
  // A German route is offered again, so the missing split can be due to nothing but the switch.
  app.setRelays({ru1, de2}, {}, {}, {});
  EXPECT_FALSE(AppPeer::autoSplit(app, "pubg", ru1)) << "auto route switched off";
}

TEST(Boost, ParseNets) {
  EXPECT_EQ(parseNets({"10.1.2.3/8", "2001:db8::/32", "x", "192.168.7.9/24"}),
            (std::vector<net::Prefix>{*net::Prefix::Parse("10.0.0.0/8"),
                                      *net::Prefix::Parse("192.168.7.0/24")}));
  EXPECT_TRUE(parseNets({}).empty());
  EXPECT_EQ(defaultRuNets().size(), 13u);
}

// One session serves both uses: it starts for the voice application alone, takes the game in on
// Start and gives it back on Stop, with a new set of targets each time and no restart.
TEST(Boost, VoiceAppRidesInTheGameSessionWithoutVoiceRelays) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
    s.EnabledApps = {"discord", "chrome"};
  });
  TestApp& app = h.startup();
  // At start-up already: the voice application needs the game session; Chrome, without
  // browser relays, is not tunnelled at all.
  auto game = h.starter.byPriority(0);
  ASSERT_EQ(game.size(), 1u);
  EXPECT_EQ(game[0]->cfg.Targets, (booster::Targets{{}, false, {"Discord.exe"}}));
  EXPECT_TRUE(h.starter.byPriority(-2).empty());
  auto st = app.GetState();
  // Active despite the browser being enabled: its list is emptied for want of a relay before the
  // groups are counted, so it cannot hold the flag at false.
  EXPECT_EQ(st.AppsStatus, (AppsStatus{true, "s1", "", "", ""}));
  EXPECT_FALSE(st.AppsAvailable);

  ASSERT_FALSE(app.Start().second);
  ASSERT_EQ(h.starter.byPriority(0).size(), 1u) << "same key: retargeted, not restarted";
  EXPECT_EQ(game[0]->retargets().back(), (booster::Targets{{"cs2.exe"}, false, {"Discord.exe"}}));

  ASSERT_FALSE(app.Stop().second);
  EXPECT_EQ(game[0]->stops(), 0) << "the voice application keeps the game session running";
  EXPECT_EQ(game[0]->retargets().back(), (booster::Targets{{}, false, {"Discord.exe"}}));
  EXPECT_EQ(AppPeer::session(app), game[0]);
}

// A session that ends is noticed at the next tick, not at the moment of its end, so the test ticks
// by hand after each change.
TEST(Boost, SessionEndedByItselfAndStaleEnds) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
  });
  TestApp& app = h.startup();
  ASSERT_FALSE(app.Start().second);
  auto game = h.starter.byPriority(0).at(0);
  game->snap.TxPackets = 5;

  h.host.clear();
  AppPeer::tick(app, 1);
  ASSERT_EQ(h.host.named("stats").size(), 1u);
  EXPECT_EQ(h.host.named("stats")[0]["tx"], 5);

  game->End(core::Error::New("WinDivertRecv: устройство пропало"));
  h.host.clear();
  AppPeer::tick(app, 1);
  auto st = app.GetState();
  EXPECT_EQ(st.Status.State, "idle");
  EXPECT_EQ(st.Status.Error, "WinDivertRecv: устройство пропало");
  EXPECT_EQ(st.AppsStatus.Error, "WinDivertRecv: устройство пропало");
  EXPECT_FALSE(AppPeer::boosting(app));
  EXPECT_EQ(h.host.named("status").size(), 1u);
  EXPECT_EQ(h.host.named("appsStatus").size(), 1u);
  // The tick that finds the session ended handles the end instead of sending figures.
  EXPECT_TRUE(h.host.named("stats").empty());
  EXPECT_TRUE(h.sink->Has("msg=\"туннель остановлен\""));

  // A new boost; the old session's late end changes nothing.
  ASSERT_FALSE(app.Start().second);
  h.host.clear();
  AppPeer::tick(app, 1);
  // The ended session has left its slot, so this tick looks at the new one and has nothing to
  // report.
  EXPECT_EQ(app.GetState().Status.State, "active");
  EXPECT_TRUE(h.host.named("status").empty());
}

// Checks both outcomes of a halt: with no session it leaves no trace, and with two running it
// stops both and shows the reason as the status error.
TEST(Boost, HaltAccessStopsEverySession) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
    s.EnabledApps = {"chrome"};
  });
  TestApp& app = h.startup();
  const std::string reason =
      "Вход в аккаунт сброшен — ускорение выключено, игра идёт напрямую. Войдите снова, чтобы "
      "включить.";
  // Nothing runs: status untouched, nothing sent.
  h.host.clear();
  AppPeer::haltAccess(app, reason);
  EXPECT_TRUE(h.host.events().empty());
  EXPECT_EQ(app.GetState().Status.Error, "");

  // With a browser relay the enabled application gets a session of its own, so there is a second
  // one to stop.
  app.setRelays({}, {makeServer("b1", "Стокгольм", "SE")}, {}, {});
  ASSERT_FALSE(app.Start().second);
  auto game = h.starter.byPriority(0).at(0);
  auto browser = h.starter.byPriority(-2).at(0);
  AppPeer::haltAccess(app, reason);
  EXPECT_EQ(game->stops(), 1);
  EXPECT_EQ(browser->stops(), 1);
  auto st = app.GetState();
  EXPECT_EQ(st.Status, (Status{"idle", "", "", reason, 0, "", ""}));
  EXPECT_EQ(st.AppsStatus, AppsStatus{});
  EXPECT_TRUE(h.sink->Has("ускорение выключено: доступа к серверам нет"));
}

// A probe that reports one path and runs until cancelled.
class FakeProbe : public ProbeClient {
 public:
  // Blocks until cancelled, so a TestServer that forgot to cancel would hang at the join rather
  // than pass.
  void Run(const core::Context& ctx) override { ctx.WaitDone(); }
  std::vector<tunnel::PathStats> Stats() const override {
    // The page gets 12345678 ns as 12.345 ms, cut to whole microseconds rather than rounded up to
    // 12.346, and a loss of 0.25 as 25.0 percent.
    return {{"Напрямую", "127.0.0.1:40001", std::chrono::nanoseconds(12345678), 0.25, true, true}};
  }
};

// An unknown id must fail before a client is made. For a known one the call sleeps on the fake
// clock, so it runs in its own thread while the test moves time on.
TEST(Boost, TestServer) {
  Harness h;
  std::atomic<int> probes{0};
  ProbeConfig seen;
  h.deps.probe = [&](ProbeConfig c) -> core::Result<std::unique_ptr<ProbeClient>> {
    ++probes;
    seen = c;
    return std::make_unique<FakeProbe>();
  };
  h.writeSettings([](settings::Settings& s) { s.Servers = {makeServer("s1", "Франкфурт", "DE")}; });
  TestApp& app = h.startup();

  auto [none, err] = app.TestServer("nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "сервер не найден");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(probes, 0) << "no client, so no socket, for an unknown server";

  // The ticker has to be asleep first; a count of two further down then means that TestServer has
  // reached its own sleep. Advancing before that could leave it waiting for good.
  ASSERT_TRUE(h.clock.WaitForSleepers(1));  // the ticker
  std::pair<std::vector<PathView>, core::Error> res;
  std::thread t([&] { res = app.TestServer("s1"); });
  ASSERT_TRUE(h.clock.WaitForSleepers(2));
  // Exactly the time TestServer lets its paths ping.
  h.clock.Advance(1500ms);
  t.join();
  ASSERT_FALSE(res.second);
  ASSERT_EQ(res.first.size(), 1u);
  EXPECT_EQ(json(res.first[0]).dump(),
            R"({"name":"Напрямую","addr":"127.0.0.1:40001","rtt":12.345,"loss":25.0,"alive":true,)"
            R"("inUse":true})");
  EXPECT_EQ(seen.Credentials.PSK, "secret-psk-1");
  EXPECT_EQ(seen.PingInterval, 250ms);
  EXPECT_TRUE(h.sink->Has("msg=\"проверка сервера\" server=Франкфурт paths=1"));
}

// The refusal sits in the game's plan, so it travels through Reconcile and Start's failure path
// into the status, and the starter is never called.
TEST(Boost, UpdateRequiredStartsNothing) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
  });
  TestApp& app = h.startup();
  AppPeer::setUpdateRequired(app, true);
  auto [st, err] = app.Start();
  EXPECT_EQ(err, ErrUpdateRequired);
  EXPECT_EQ(st.Status.Error, ErrUpdateRequired.text());
  EXPECT_TRUE(h.starter.started().empty());
}

TEST(Boost, ShutdownStopsEverythingAndNothingStartsAfter) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
    s.EnabledApps = {"chrome", "discord"};
  });
  TestApp& app = h.startup();
  // A browser and a voice relay give both applications their own sessions, which makes three with
  // the game's.
  app.setRelays({}, {makeServer("b1", "Стокгольм", "SE")}, {makeServer("v1", "Хельсинки", "FI")},
                {});
  ASSERT_FALSE(app.Start().second);
  auto all = h.starter.started();
  ASSERT_EQ(all.size(), 3u);
  app.shutdown();
  for (auto& s : all) EXPECT_EQ(s->stops(), 1);
  // After shutdown a reconcile answers with an error, and the count of started sessions stays at
  // three.
  EXPECT_TRUE(AppPeer::reconcile(app));
  EXPECT_EQ(h.starter.started().size(), 3u);
}

}  // namespace
}  // namespace vb::gui
namespace vb::gui {
namespace {

// A starter that runs `before` ahead of every start, outside every controller lock.
booster::Starter hooked(FakeStarter& s, std::function<void(const booster::StartConfig&)> before) {
  // The hook runs inside a reconcile, which holds `opMu` but not `mu_`. It may therefore tick the
  // app directly, but a Stop, which waits for `opMu`, has to come from another thread.
  return [inner = s.fn(), before](booster::StartConfig cfg) {
    before(cfg);
    return inner(std::move(cfg));
  };
}

// Start must notice that the boost it is finishing is already over. The tick clears `boosting_`
// and puts the session's error into the status; the reconcile itself succeeds, so Start has to
// take its error from there.
TEST(BoostRaces, GameSessionEndingWhileTheStartFinishesLeavesIdle) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
    s.EnabledApps = {"chrome"};
  });
  TestApp* app = nullptr;
  // The browser session starts after the game session: the game session dies meanwhile and the
  // ticker notices it before Start is done.
  h.deps.start = hooked(h.starter, [&](const booster::StartConfig& cfg) {
    // Acts on the browser's start during a boost only. The hook is in place before startup()
    // returns, while `app` is still null.
    if (cfg.Priority != -2 || !app || !AppPeer::boosting(*app)) return;
    h.starter.byPriority(0).at(0)->End(core::Error::New("перехват: очередь закрыта"));
    AppPeer::tick(*app, 1);
  });
  app = &h.startup();
  app->setRelays({}, {makeServer("b1", "Стокгольм", "SE")}, {}, {});
  h.host.clear();

  auto [st, err] = app->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "перехват: очередь закрыта");
  EXPECT_EQ(st.Status.State, "idle");
  EXPECT_EQ(st.Status.Error, "перехват: очередь закрыта");
  EXPECT_FALSE(AppPeer::boosting(*app));
  EXPECT_EQ(AppPeer::session(*app), nullptr);
  EXPECT_EQ(states(h.host).back(), "idle");

  // Nothing is stuck: the next Start is accepted and runs.
  std::tie(st, err) = app->Start();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.Status.State, "active");
  EXPECT_NE(AppPeer::session(*app), nullptr);
}

// Start finds `boosting_` cleared with no error in the status and returns without one: being
// stopped by the user is no failure. Stop's own reconcile then stops the session that had just
// started.
TEST(BoostRaces, StopWhileTheGameSessionStartsEndsIdle) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
  });
  TestApp* app = nullptr;
  std::thread stopper;
  StateErr stopped;
  // Stop arrives while the game session is being started; its reconcile waits for this one.
  h.deps.start = hooked(h.starter, [&](const booster::StartConfig& cfg) {
    if (cfg.Priority != 0) return;
    stopper = std::thread([&] { stopped = app->Stop(); });
    // Holds the start back until Stop has cleared the flag, so the order of events does not depend
    // on the scheduler.
    ASSERT_TRUE(testutil::Eventually([&] { return !AppPeer::boosting(*app); }));
  });
  app = &h.startup();
  h.host.clear();

  auto [st, err] = app->Start();
  EXPECT_FALSE(err) << err.text();
  // Joined before `stopped` is read, since the other thread writes it.
  stopper.join();
  EXPECT_FALSE(stopped.second) << stopped.second.text();
  EXPECT_EQ(stopped.first.Status, Status{});
  EXPECT_EQ(app->GetState().Status, Status{});
  EXPECT_EQ(AppPeer::session(*app), nullptr);
  EXPECT_EQ(h.starter.byPriority(0).at(0)->stops(), 1);
  // There is no "active" in between: Start may not overwrite the status that Stop has set.
  EXPECT_EQ(states(h.host), (std::vector<std::string>{"starting", "stopping", "idle"}));
}

TEST(BoostRaces, StopQueuedBehindAStartEndsIdleWhicheverReconcileRunsFirst) {
  // Both reconciles wait for the operation lock; which one gets it first is up to the scheduler,
  // so the race is run several times.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Harness h;
    h.writeSettings([](settings::Settings& s) {
      s.Servers = {makeServer("s1", "Франкфурт", "DE")};
      s.SelectedGame = "cs2";
    });
    TestApp& app = h.startup();
    // With `opMu` held here, Start and Stop can set their statuses but neither reconcile can
    // begin, so both are queued when it is released.
    std::unique_lock op(AppPeer::opMu(app));
    std::thread starter([&] { app.Start(); });
    ASSERT_TRUE(testutil::Eventually([&] { return app.GetState().Status.State == "starting"; }));
    std::thread stopper([&] { app.Stop(); });
    ASSERT_TRUE(testutil::Eventually([&] { return app.GetState().Status.State == "stopping"; }));
    // By now `boosting_` is false, so whichever reconcile goes first plans no game, and the end
    // must be the same in every round.
    op.unlock();
    starter.join();
    stopper.join();
    EXPECT_EQ(app.GetState().Status, Status{});
    EXPECT_FALSE(AppPeer::boosting(app));
    EXPECT_EQ(AppPeer::session(app), nullptr);
    EXPECT_EQ(states(h.host).back(), "idle");
    // Not stuck: a new boost is accepted.
    EXPECT_FALSE(app.Start().second);
  }
}

// A reconcile that replaces a session makes it look ended for a moment. The tick in the middle
// must not take that for the end of the boost.
TEST(BoostRaces, ReplacedSessionEndingDuringItsStopIsNotTakenForAnEnd) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Москва", "RU")};
    s.SelectedGame = "pubg";
  });
  TestApp& app = h.startup();
  ASSERT_FALSE(app.Start().second);
  auto old = h.starter.byPriority(0).at(0);
  // The ticker looks at the old session while the reconcile stops it.
  old->onStop = [&] { AppPeer::tick(app, 1); };

  // A German route appears: the automatic second exit changes the key, so the session restarts.
  app.setRelays({makeServer("de1", "Франкфурт", "DE")}, {}, {}, {});
  ASSERT_FALSE(AppPeer::reconcile(app));
  EXPECT_EQ(old->stops(), 1);
  auto game = h.starter.byPriority(0);
  ASSERT_EQ(game.size(), 2u);
  EXPECT_EQ(AppPeer::session(app), game[1]);
  // The main server is on the home side, so the German route becomes the second exit and "|split"
  // is added to "s1|duplicate|dns".
  EXPECT_EQ(AppPeer::sessKey(app), "s1|duplicate|dns|split");
  EXPECT_TRUE(AppPeer::boosting(app));
  EXPECT_EQ(app.GetState().Status.State, "active");
}

TEST(BoostRaces, StatusEventsLeaveWhileTheStatusCannotChange) {
  // A status event sent after the state lock is released can overtake a newer one ("starting"
  // from another thread); each is sent while the status it carries is still the current one.
  struct Case {
    const char* name;
    std::function<void(Harness&, TestApp&)> end;
  } cases[] = {
      {"session ended by itself",
       [](Harness& h, TestApp& app) {
         h.starter.byPriority(0).at(0)->End(core::Error::New("перехват: очередь закрыта"));
         AppPeer::tick(app, 1);
       }},
      {"access lost",
       [](Harness&, TestApp& app) { AppPeer::haltAccess(app, "подписка закончилась"); }},
      {"stop", [](Harness&, TestApp& app) { app.Stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.writeSettings([](settings::Settings& s) {
      s.Servers = {makeServer("s1", "Франкфурт", "DE")};
      s.SelectedGame = "cs2";
    });
    TestApp& app = h.startup();
    ASSERT_FALSE(app.Start().second);
    std::vector<bool> freeAtEmit;
    // Notes for each status event whether `mu_` could be taken while the event is being sent;
    // false means that the sender holds it.
    h.host.onEmit = [&](const std::string& event, const json&) {
      if (event == "status") freeAtEmit.push_back(AppPeer::muFree(app));
    };
    c.end(h, app);
    // Taken off before the checks, because the callback refers to `freeAtEmit`, which lives for
    // one round only.
    h.host.onEmit = nullptr;
    // Without an event the loop below would check nothing and pass.
    ASSERT_FALSE(freeAtEmit.empty());
    for (bool free : freeAtEmit) EXPECT_FALSE(free);
    EXPECT_EQ(app.GetState().Status.State, "idle");
  }
}

}  // namespace
}  // namespace vb::gui

namespace vb::gui {
namespace {

// A probe whose one path answers when `answers` says so.
class ScriptedProbe : public ProbeClient {
 public:
  // The answer is fixed when the probe is made, so a change in the rig reaches the probes created
  // after it.
  explicit ScriptedProbe(bool answers) : answers_(answers) {}
  void Run(const core::Context& ctx) override { ctx.WaitDone(); }
  std::vector<tunnel::PathStats> Stats() const override {
    return {{"Напрямую", "", 5ms, 0, answers_}};
  }

 private:
  bool answers_;
};

// A group of two nodes behind a backend, and probes scripted per exit address.
class FailoverRig {
 public:
  // Builds a group whose first node has the lower load (0.1 against 0.5), so a boost begins on
  // port 42001 and 42002 is the one to move to. No exit answers a probe until answer() names it.
  explicit FailoverRig(settings::FailoverMode mode) {
    h.deps.acct = std::make_shared<FakeAccount>();
    h.deps.probe = [this](ProbeConfig c) -> core::Result<std::unique_ptr<ProbeClient>> {
      // Failover makes its probes on its own threads while the test changes the set, hence the
      // lock.
      std::lock_guard lk(mu);
      return std::make_unique<ScriptedProbe>(answering.contains(c.Paths.at(0).Addr));
    };
    h.writeSettings([mode](settings::Settings& s) {
      s.SelectedGame = "cs2";
      s.SelectedServer = "group-A";
      s.Failover = mode;
    });
    app = &h.startup();
    AppPeer::setToken(*app, "tok");
    settings::Server g = makeServer("group-A", "A", "DE");
    auto a = makeServer("route-1", "A1", "DE", "127.0.0.1:42001", "");
    a.Load = 0.1;
    auto b = makeServer("route-2", "A2", "DE", "127.0.0.1:42002", "");
    b.Load = 0.5;
    g.Nodes = {a, b};
    app->setRelays({g}, {}, {}, {});
  }
  void answer(std::set<std::string> exits) {
    std::lock_guard lk(mu);
    answering = std::move(exits);
  }
  std::shared_ptr<FakeSession> game(size_t i) {
    auto s = h.starter.byPriority(0);
    // Null until that many game sessions have been started, so the tests can wait for the next one
    // to appear.
    return i < s.size() ? s[i] : nullptr;
  }
  json lastStatus() {
    auto s = h.host.named("status");
    return s.empty() ? json() : s.back();
  }
  bool statusHealth(const std::string& want) {
    // A status without the field reads as "", so waiting for "" means waiting for a status that
    // reports no trouble.
    return testutil::Eventually([&] { return lastStatus().value("health", "") == want; });
  }

  Harness h;
  TestApp* app = nullptr;
  std::mutex mu;
  std::set<std::string> answering;  // guarded by mu
};

// Takes one boost through two outages: the first is solved by the other node, the second leaves no
// server and goes direct, until the first node answers again. `boosting_` has to hold throughout.
TEST(BoostFailover, DeadExitMovesToTheNextNodeThenGoesDirectAndComesBack) {
  FailoverRig r(settings::FailoverMode::Group);
  ASSERT_FALSE(r.app->Start().second);
  auto s1 = r.game(0);
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->cfg.Paths.at(0).Addr, "127.0.0.1:42001");
  // The limit and the callback were put into the configuration by the failover's arm() before the
  // start.
  EXPECT_EQ(s1->cfg.DeadAfter, 3s);
  ASSERT_TRUE(s1->cfg.OnStranded);

  // A1 stops answering; A2 does: the game moves there, and the status tells the truth meanwhile.
  r.answer({"127.0.0.1:42002"});
  // Calls the callback by hand, as the session would on finding that none of its paths answers.
  s1->cfg.OnStranded(true, 0ns);
  // The move happens on a failover worker, so the test waits for the second session instead of
  // expecting it at once.
  ASSERT_TRUE(testutil::Eventually([&] { return r.game(1) != nullptr; })) << r.h.sink->Text();
  auto s2 = r.game(1);
  EXPECT_EQ(s2->cfg.Paths.at(0).Addr, "127.0.0.1:42002");
  EXPECT_EQ(s2->cfg.Credentials.Key[0], 7) << "the same ticket";
  EXPECT_EQ(s1->stops(), 1);
  ASSERT_TRUE(r.statusHealth(""));
  bool sawStranded = false;
  for (const auto& st : r.h.host.named("status")) {
    if (st.value("health", "") != "stranded") continue;
    sawStranded = true;
    EXPECT_EQ(st["state"], "active");
    EXPECT_NE(st.value("note", "").find("Сервер Vorna не отвечает"), std::string::npos);
  }
  EXPECT_TRUE(sawStranded);
  // The node suffix is what makes the key differ, and the reconcile replaces the session because
  // of it.
  EXPECT_EQ(AppPeer::sessKey(*r.app), "group-A|duplicate|node=route-2");

  // A2 dies as well and nothing else answers: direct — no session, capture off, still boosting.
  r.answer({});
  // Clears the events of the first outage, so that the list checked below holds those of the
  // second alone.
  r.h.host.clear();
  s2->cfg.OnStranded(true, 0ns);
  ASSERT_TRUE(r.statusHealth("direct")) << r.h.sink->Text();
  EXPECT_EQ(s2->stops(), 1);
  // Direct means that the plan wants no session at all, while the state stays "active" and the
  // health field tells the difference.
  EXPECT_EQ(AppPeer::session(*r.app), nullptr);
  EXPECT_TRUE(AppPeer::boosting(*r.app));
  json st = r.lastStatus();
  EXPECT_EQ(st["state"], "active");
  EXPECT_EQ(st["note"],
            "Сервер Vorna не отвечает — игра идёт напрямую, без ускорения. Ускорение вернётся "
            "само, как только сервер ответит.");
  EXPECT_EQ(r.h.host.tray->Tooltip(), "Vorna Zever — игра идёт напрямую, без ускорения");
  std::vector<std::string> healths;
  for (const auto& s : r.h.host.named("status")) healths.push_back(s.value("health", ""));
  EXPECT_EQ(healths, (std::vector<std::string>{"stranded", "direct"}));

  // A1 answers again: after the first wait and the hold, the boost is back on it by itself.
  r.answer({"127.0.0.1:42001"});
  // At most 200 steps of 250 ms, or 50 s of fake time. The short real pause lets the workers act
  // on each step before the next one.
  for (int i = 0; i < 200 && !r.game(2); ++i) {
    r.h.clock.Advance(250ms);
    std::this_thread::sleep_for(10ms);
  }
  auto s3 = r.game(2);
  ASSERT_TRUE(s3) << r.h.sink->Text();
  EXPECT_EQ(s3->cfg.Paths.at(0).Addr, "127.0.0.1:42001");
  ASSERT_TRUE(r.statusHealth(""));
  EXPECT_EQ(r.h.host.tray->Tooltip(), "Vorna Zever — ускорение включено");
  // One warning for each of the two outages; repeated ones would raise the count.
  EXPECT_EQ(r.h.sink->CountOf("level=WARN msg=\"сервер Vorna не отвечает\""), 2u);
  EXPECT_TRUE(r.h.sink->Has("msg=\"переход на другой сервер группы\""));
  EXPECT_TRUE(r.h.sink->Has("трафик идёт напрямую"));
  EXPECT_TRUE(r.h.sink->Has("ускорение снова включено"));

  // Stop ends the failover: a later report of the old session changes nothing.
  ASSERT_FALSE(r.app->Stop().second);
  // A callback of a session that has been stopped must not bring the status back to life.
  s3->cfg.OnStranded(true, 0ns);
  EXPECT_EQ(r.lastStatus()["state"], "idle");
  EXPECT_FALSE(r.lastStatus().contains("health"));
}

// With failover off a dead server is only reported. The other node does answer probes here, so
// staying put is due to the mode and not to the lack of a target.
TEST(BoostFailover, OffOnlyTellsAndHidesTheLivePing) {
  FailoverRig r(settings::FailoverMode::Off);
  r.answer({"127.0.0.1:42002"});
  ASSERT_FALSE(r.app->Start().second);
  auto s1 = r.game(0);
  ASSERT_TRUE(s1);
  s1->cfg.OnStranded(true, 0ns);
  ASSERT_TRUE(r.statusHealth("stranded"));
  EXPECT_NE(r.lastStatus().value("note", "").find("выключено в настройках"), std::string::npos);
  EXPECT_EQ(r.h.host.tray->Tooltip(), "Vorna Zever — сервер не отвечает");

  // The figures of a stranded session show no live path.
  s1->snap.Paths = {{"Напрямую", "127.0.0.1:42001", 20ms, 0, true}};
  s1->snap.Stranded = true;
  r.h.host.clear();
  AppPeer::tick(*r.app, 1);
  auto stats = r.h.host.named("stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats.back()["paths"][0]["alive"], false);

  // Twenty seconds pass without a second session, well beyond the three after which a path counts
  // as dead.
  for (int i = 0; i < 20; ++i) r.h.clock.Advance(1s);
  EXPECT_EQ(r.h.starter.byPriority(0).size(), 1u) << "off never moves";
  EXPECT_EQ(s1->stops(), 0);
  // The report of recovery clears the health field, and its second argument is the duration that
  // the log shows.
  s1->cfg.OnStranded(false, 20s);
  ASSERT_TRUE(r.statusHealth(""));
  EXPECT_TRUE(r.h.sink->Has("msg=\"сервер Vorna снова отвечает\" traffic=игра lasted=20s"));
}

}  // namespace
}  // namespace vb::gui
