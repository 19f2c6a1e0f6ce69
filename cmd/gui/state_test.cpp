/*
 * Checks the State that the page receives, the journal events beside it and the ticker that keeps
 * both fresh. The JSON tests compare whole dumps, so key order and omitted fields count as part of
 * the contract. The others build a controller through Harness, prepare settings or dependencies
 * before startup(), and then drive it with page methods or the fake clock. Clock tests first wait
 * until the ticker sleeps, advance the time, and wait for the tick count before they look at
 * results.
 */
#include "cmd/gui/testing.h"

#include <fstream>

namespace vb::gui {
namespace {

using namespace std::chrono_literals;

// An empty error, appsServer or voiceServer is left out of the JSON, while empty game and server
// strings and a zero since stay in. The page can therefore rely on the latter being present.
TEST(State, StatusAndAppsStatusJSON) {
  EXPECT_EQ(json(Status{}).dump(), R"({"state":"idle","game":"","server":"","since":0})");
  EXPECT_EQ(json(Status{"idle", "", "", "нет прав", 0, "", ""}).dump(),
            R"({"state":"idle","game":"","server":"","error":"нет прав","since":0})");
  EXPECT_EQ(json(AppsStatus{}).dump(), R"({"active":false,"server":""})");
  EXPECT_EQ(json(AppsStatus{true, "s1", "b", "v", "e"}).dump(),
            R"({"active":true,"server":"s1","appsServer":"b","voiceServer":"v","error":"e"})");
}

// Pins the unit conversions: the round trip goes out in milliseconds cut to whole microseconds
// (12345678 ns gives 12.345), loss as a percentage (0.5 gives 50.0) and uptime in seconds (1500 ms
// gives 1.5).
TEST(State, StatsView) {
  booster::Snapshot s;
  s.Paths = {{"Напрямую", "10.0.0.1:5000", std::chrono::nanoseconds(12345678), 0.5, true, true},
             {"Через Дубай", "10.0.0.2:5000", std::chrono::nanoseconds(90000000), 0, true, false}};
  s.TxPackets = 10;
  s.RxPackets = 9;
  s.GamePorts = 2;
  s.TCPConns = 1;
  s.Uptime = 1500ms;
  EXPECT_EQ(json(statsView(s)).dump(),
            R"({"paths":[{"name":"Напрямую","addr":"10.0.0.1:5000","rtt":12.345,"loss":50.0,)"
            R"("alive":true,"inUse":true},{"name":"Через Дубай","addr":"10.0.0.2:5000","rtt":90.0,)"
            R"("loss":0.0,"alive":true,"inUse":false}],"tx":10,"rx":9,"gamePorts":2,"tcpConns":1,)"
            R"("uptime":1.5})");
  // With no paths the field is null rather than an empty array, so a reader of the JSON has to
  // accept both.
  EXPECT_EQ(json(statsView({})).dump(),
            R"({"paths":null,"tx":0,"rx":0,"gamePorts":0,"tcpConns":0,"uptime":0.0})");
}

// Follows one settings file through to the full JSON. Two forwarders give three routes, because
// the direct one comes first and the unnamed others are numbered from 2.
TEST(State, WholeStateKeysAndValues) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    auto srv = makeServer("s1", "Франкфурт", "DE");
    srv.Forwarders = {"127.0.0.1:5001", "127.0.0.1:5002"};
    s.Servers = {srv};
    s.SelectedGame = "pubg";
    s.EnabledApps = {"yandex"};
  });
  // The set holds lower-case file names, as gameViews and appViews lower-case the table's names
  // before looking them up.
  h.setRunning({"tslgame.exe", "browser.exe"});
  TestApp& app = h.startup();
  json j = app.GetState();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The vectors are compared in order, so this fails when a key is moved as well as when one is
  // added or dropped.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "games", "apps", "servers", "selectedGame", "selectedServer", "mode", "tunnelTCP",
                "pubgLobby", "regionByServer", "autoRoute", "status", "appsStatus", "appsAvailable",
                "account", "features", "update", "env", "autostart", "trayOnClose"}));
  // The count and the fixed positions below follow the built-in game and application lists; a
  // change to those lists or their order has to be carried over here.
  EXPECT_EQ(j["games"].size(), 18u);
  EXPECT_EQ(j["games"][1]["id"], "pubg");
  EXPECT_EQ(j["games"][1]["running"], true);
  EXPECT_EQ(j["games"][0]["running"], false);
  EXPECT_EQ(j["games"][0].back(), false) << "running comes last";
  EXPECT_EQ(j["games"][0]["cover"], "covers/cs2.jpg");
  auto yandex = j["apps"][3];
  EXPECT_EQ(yandex["id"], "yandex");
  EXPECT_EQ(yandex["enabled"], true);
  EXPECT_EQ(yandex["running"], true) << "path tails match by their last element";
  EXPECT_EQ(j["apps"][0]["enabled"], false);
  EXPECT_EQ(j["servers"].dump(),
            R"([{"id":"s1","name":"Франкфурт","region":"DE","routes":[)"
            R"({"name":"Напрямую","region":"DE"},{"name":"Маршрут 2","region":"DE"},)"
            R"({"name":"Маршрут 3","region":"DE"}],"online":true,"builtin":false}])");
  EXPECT_EQ(j["selectedServer"], "s1") << "the first server stands in for an empty choice";
  EXPECT_EQ(j["regionByServer"], true);
  EXPECT_EQ(j["autoRoute"], true);
  EXPECT_EQ(j["status"].dump(), R"({"state":"idle","game":"","server":"","since":0})");
  EXPECT_EQ(j["appsAvailable"], false);
  EXPECT_EQ(j["account"].dump(), R"({"enabled":false,"loggedIn":false,"email":""})");
  EXPECT_EQ(j["features"].dump(), R"({"customGames":false,"customApps":false})");
  EXPECT_EQ(j["update"].dump(),
            R"({"checked":false,"available":false,"version":"","notes":"","size":0,)"
            R"("required":false,"state":"","progress":0.0})");
  // Both flags come from the harness's stubs. There is no settingsError key because the file was
  // read without an error, and the path is pasted in raw, which works as long as it needs no JSON
  // escaping.
  EXPECT_EQ(j["env"].dump(),
            R"({"admin":true,"windivert":true,"version":"0.6.10","settingsPath":")" +
                h.settingsPath + R"("})");
  EXPECT_EQ(j["trayOnClose"], true);

  // The flag follows the selected game's traits, so it must change with the selection and not stay
  // from the previous game.
  ASSERT_FALSE(app.SelectGame("cs2").second);
  EXPECT_EQ(json(app.GetState())["regionByServer"], false);
}

// A backend that is present but fails each call. Its mere presence is what turns the account's
// enabled flag on, even though no request succeeds.
class NoBackend : public AccountAPI {
 public:
  core::Error call(const core::Context&, const std::string&, const std::string&, const std::string&,
                   const json*, json*) override {
    return core::Error::New("Нет связи");
  }
};

// The names and regions are shorter than the forwarder list on purpose. The first forwarder shows
// its own name and region AE; the second has neither, so it becomes route 3, counting the direct
// one as 1, and takes the server's region DE.
TEST(State, BackendRoutesShowForwarderRegions) {
  Harness h;
  h.deps.acct = std::make_shared<NoBackend>();
  TestApp& app = h.startup();
  auto r = makeServer("group-A", "A", "DE");
  r.Forwarders = {"127.0.0.1:1", "127.0.0.1:2"};
  r.ForwarderNames = {"Дубай"};
  r.ForwarderRegions = {"AE"};
  r.Offline = true;
  app.setRelays({r}, {}, {}, {});
  auto st = json(app.GetState());
  EXPECT_EQ(st["servers"].dump(),
            R"([{"id":"group-A","name":"A","region":"DE","routes":[)"
            R"({"name":"Напрямую","region":"DE"},{"name":"Через Дубай","region":"AE"},)"
            R"({"name":"Маршрут 3","region":"DE"}],"online":false,"builtin":true}])");
  EXPECT_EQ(st["account"]["enabled"], true);
}

TEST(State, UnreadableSettingsFallBackBesideThem) {
  Harness h;
  // An output stream does not create folders, so the directory has to exist first. The temporary
  // stream closes at the end of its statement, which puts the text on disk before startup reads
  // it.
  std::filesystem::create_directories(h.dir + "/VornaBooster");
  std::ofstream(h.settingsPath) << "{ not json";
  TestApp& app = h.startup();
  auto env = app.GetState().Env;
  EXPECT_EQ(env.SettingsPath, h.settingsPath + ".new");
  EXPECT_NE(env.SettingsError.find(h.settingsPath), std::string::npos) << env.SettingsError;
  EXPECT_TRUE(h.sink->Has("не удалось прочитать настройки"));
  // Changes now go to the fallback file; the unreadable one stays as it was.
  ASSERT_FALSE(app.SelectGame("dota2").second);
  EXPECT_TRUE(std::filesystem::exists(h.settingsPath + ".new"));
  std::ifstream f(h.settingsPath);
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "{ not json");
}

TEST(State, StartupLogsAndLogEvents) {
  Harness h;
  TestApp& app = h.startup();
  EXPECT_TRUE(h.sink->Has("msg=\"Vorna Zever запущен\" version=0.6.10 settings="));
  EXPECT_TRUE(h.sink->Has("msg=\"встроенные серверы\" count=0"));
  auto lines = app.Logs();
  ASSERT_FALSE(lines.empty());
  auto logEvents = h.host.named("log");
  // Each journal line must have been sent as exactly one event, with the same content, including
  // those logged during startup.
  EXPECT_EQ(logEvents.size(), lines.size());
  EXPECT_EQ(logEvents.back().dump(), json(lines.back()).dump());
}

// The page subscribes to "log", then reads `Logs`; after a reconnect it reads `Logs` again.
// Lines carry numbers in both, so what it heard meanwhile and what it read overlap exactly by
// number: nothing twice, nothing missed.
TEST(State, JournalLinesAreNumberedInEventsAndLogs) {
  Harness h;
  TestApp& app = h.startup();
  // Drops the startup events, so that the list heard below holds just the two lines logged here
  // and can be indexed directly.
  h.host.clear();
  h.log.Info("до чтения");  // heard by the page and also in the lines it reads
  auto read = json(app.Logs());
  h.log.Info("после чтения", {{"n", 1}});
  auto heard = h.host.named("log");
  ASSERT_EQ(heard.size(), 2u);
  ASSERT_TRUE(read.is_array());
  const json& last = read.back();
  EXPECT_EQ(last.dump(), heard[0].dump()) << "the same line, the same number";
  EXPECT_NE(last["line"].get<std::string>().find("до чтения"), std::string::npos);
  EXPECT_EQ(heard[1]["seq"], last["seq"].get<uint64_t>() + 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : heard[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "line"}));
  // Numbers run on without gaps, so a reader can tell what it missed.
  for (size_t i = 1; i < read.size(); ++i) {
    EXPECT_EQ(read[i]["seq"], read[i - 1]["seq"].get<uint64_t>() + 1);
  }
}

// The environment is read from files off `mu`: the capture rights once, whether diversion works
// at most once per period, whoever asks (the page's GetState, a command, the ticker).
TEST(State, EnvironmentIsReadOffTheLockAtMostOncePerPeriod) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.SelectedGame = "cs2"; });
  std::atomic<int> divertReads{0}, adminReads{0}, readsUnderMu{0};
  std::atomic<bool> divertOn{false};
  // Shared by both stubs: counts the call and notes whether a part's lock was held at that moment.
  // The app pointer is still null while the controller is being constructed, hence the check
  // before probing.
  auto read = [&](std::atomic<int>& n) {
    ++n;
    if (h.app && !AppPeer::muFree(*h.app)) ++readsUnderMu;
  };
  h.deps.winDivertPresent = [&] {
    read(divertReads);
    return divertOn.load();
  };
  h.deps.admin = [&] {
    read(adminReads);
    return true;
  };
  TestApp& app = h.startup();
  // The ticker has to be asleep on the fake clock before time moves; otherwise an advance could
  // come before it has set its next wake-up.
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(divertReads, 1);

  divertOn = true;  // iptables installed meanwhile: seen after the period, not before
  EXPECT_FALSE(app.GetState().Env.Windivert);
  EXPECT_FALSE(app.GetState().Env.Windivert);
  ASSERT_FALSE(app.SelectGame("dota2").second);
  EXPECT_EQ(divertReads, 1) << "within the period nobody reads the files again";

  const auto period = kEnvRefresh / 1s;
  // Goes one second at a time to catch a reading that comes early as well as one that never comes.
  // Up to the second before the period ends the count stays 1 and the old value shows; on the last
  // step both change.
  for (int64_t s = 1; s <= period; ++s) {
    SCOPED_TRACE(s);
    h.clock.Advance(1s);
    ASSERT_TRUE(
        testutil::Eventually([&] { return AppPeer::ticks(app) >= static_cast<uint64_t>(s); }));
    ASSERT_TRUE(h.clock.WaitForSleepers(1));
    const bool seen = app.GetState().Env.Windivert;
    EXPECT_EQ(divertReads, s < period ? 1 : 2);
    EXPECT_EQ(seen, s >= period);
  }
  EXPECT_EQ(adminReads, 1) << "capture rights do not change while the program runs";
  EXPECT_EQ(readsUnderMu, 0);
}

// The running programs behind the games' and applications' flags are listed off every part's
// lock, at most once per period: a State, a command's answer and the ticker share one reading.
TEST(State, RunningProgramsAreListedOffTheLockAtMostOncePerPeriod) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.SelectedGame = "cs2"; });
  std::atomic<int> reads{0}, readsUnderMu{0};
  std::atomic<bool> dota{false};
  // The answer switches from one game to the other with the flag, so a stale reading and a fresh
  // one can be told apart by which game shows as running.
  h.deps.running = [&]() -> core::Result<procs::NameSet> {
    ++reads;
    if (h.app && !AppPeer::muFree(*h.app)) ++readsUnderMu;
    if (dota) return procs::NameSet{"dota2.exe"};
    return procs::NameSet{"cs2.exe"};
  };
  TestApp& app = h.startup();
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(reads, 1);

  dota = true;  // the game changed meanwhile: seen after the period, not before
  auto running = [&](size_t i) { return app.GetState().Games.at(i).Running; };
  EXPECT_TRUE(running(0));
  // The State returned by a command is built from the same cached reading, so game 0 still shows
  // as running although another was just selected.
  auto [st, err] = app.SelectGame("dota2");
  ASSERT_FALSE(err);
  EXPECT_TRUE(st.Games.at(0).Running);
  EXPECT_EQ(reads, 1) << "within the period nobody lists the programs again";

  h.clock.Advance(kRunningRefresh);
  ASSERT_TRUE(testutil::Eventually([&] { return AppPeer::ticks(app) >= 1; }));
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  EXPECT_EQ(reads, 2) << "the ticker lists them once the period is up";
  EXPECT_FALSE(running(0));
  EXPECT_TRUE(running(3)) << json(app.GetState())["games"][3]["id"];
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(readsUnderMu, 0);
}

// Each row is a tick number and the jobs due on it. Rows such as 300, 600 and 900 pin what a tick
// leaves out: they are multiples of 30, yet renewal is not due there as it is at 30 and 90.
TEST(Ticker, Plan) {
  struct Case {
    uint64_t i;
    bool views, renewal, activity, account, update;
  } cases[] = {
      {0, true, false, false, false, false},    {2, false, false, true, false, false},
      {3, true, false, false, false, false},    {7, false, false, true, false, false},
      {30, true, true, false, false, false},    {90, true, true, false, false, false},
      {300, true, false, false, true, false},   {900, true, false, false, true, false},
      {10800, true, false, false, false, true}, {21600, true, false, false, false, true},
      {600, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    auto p = tickPlan(c.i, true);
    EXPECT_EQ(p.views, c.views);
    EXPECT_EQ(p.renewal, c.renewal);
    EXPECT_EQ(p.activity, c.activity);
    EXPECT_EQ(p.account, c.account);
    EXPECT_EQ(p.update, c.update);
  }
  EXPECT_FALSE(tickPlan(300, false).account) << "no account refresh without a backend";
}

// Runs the real ticker for 32 fake seconds and notes on which tick numbers each job showed up.
// Tick i is the one fired by advance number i + 1, so the numbering starts at 0.
TEST(Ticker, CadenceOnTheFakeClock) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
  });
  TestApp& app = h.startup();
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  h.host.clear();
  auto before = h.spawnedNames().size();

  std::vector<uint64_t> gamesAt, statsAt, activityAt, renewalAt;
  for (uint64_t i = 0; i < 32; ++i) {
    if (i == 4) {
      // Boosting starts before the counts below are taken, so whatever Start itself emits or
      // spawns is not charged to tick 4.
      ASSERT_FALSE(app.Start().second);  // stats from now on
    }
    size_t games0 = h.host.named("games").size(), apps0 = h.host.named("apps").size();
    size_t stats0 = h.host.named("stats").size(), spawned0 = h.spawnedNames().size();
    h.clock.Advance(1s);
    // Polls in real time for about a second at most, since the tick runs on another thread. The
    // assertion after the loop stops the test if the tick never finished.
    for (int w = 0; w < 500 && AppPeer::ticks(app) < i + 1; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(AppPeer::ticks(app), i + 1);
    if (h.host.named("games").size() > games0) gamesAt.push_back(i);
    EXPECT_EQ(h.host.named("games").size() - games0, h.host.named("apps").size() - apps0);
    if (h.host.named("stats").size() > stats0) statsAt.push_back(i);
    auto names = h.spawnedNames();
    // Looks only at the names added during this tick. The harness runs spawned work inline, so
    // they are recorded in the order the tick asked for them.
    for (size_t k = spawned0; k < names.size(); ++k) {
      if (names[k] == "activity") activityAt.push_back(i);
      if (names[k] == "renewal") renewalAt.push_back(i);
      EXPECT_NE(names[k], "account") << "no backend, no account refresh";
    }
  }
  // Views come on every third tick from 0, activity every fifth from 2, and renewal first at 30,
  // not at 0. Stats cover ticks 4 to 31, which makes 28.
  EXPECT_EQ(gamesAt, (std::vector<uint64_t>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30}));
  EXPECT_EQ(activityAt, (std::vector<uint64_t>{2, 7, 12, 17, 22, 27}));
  EXPECT_EQ(renewalAt, std::vector<uint64_t>{30});
  EXPECT_EQ(statsAt.size(), 28u);
  EXPECT_EQ(statsAt.front(), 4u);
  EXPECT_GT(h.spawnedNames().size(), before);
}

}  // namespace
}  // namespace vb::gui

namespace vb::gui {
namespace {

// Firings stay on whole seconds and a late one stands for all those it missed. The steps reach
// 5.5, 5.9, 6.0, 7.0 and 10.0 s; the last jump of three seconds again adds one firing, giving 4.
TEST(Ticker, SecondsMissedBySlowTicksAreDropped) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.SelectedGame = "cs2"; });
  TestApp& app = h.startup();
  ASSERT_TRUE(h.clock.WaitForSleepers(1));
  struct Step {
    std::chrono::milliseconds advance;
    uint64_t ticks;  // firings so far
  } steps[] = {
      {5500ms, 1},  // the ticker was late by 4.5 s: one firing, not five
      {400ms, 1},   // the next firing is on the next whole second after the late one
      {100ms, 2},  {1000ms, 3}, {3000ms, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advance.count());
    h.clock.Advance(s.advance);
    // Waiting for at least the expected count is not enough, as a surplus firing could still
    // follow. Only once the ticker sleeps again is the exact comparison meaningful.
    ASSERT_TRUE(testutil::Eventually([&] { return AppPeer::ticks(app) >= s.ticks; }));
    ASSERT_TRUE(h.clock.WaitForSleepers(1));  // sleeping again: no firing is pending
    EXPECT_EQ(AppPeer::ticks(app), s.ticks);
  }
}

}  // namespace
}  // namespace vb::gui
