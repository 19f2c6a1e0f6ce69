/*
 * Drives the page commands through a started application built on a harness with replaceable
 * system hooks, a controllable clock and a captured log. A command returns the State together with
 * an error, and the tests compare both with what reached the settings file, so a change kept only
 * in memory is told apart from a saved one. Settings and hooks have to be in place before startup.
 * The last test covers restarting an application, where a second thread waits on the harness clock
 * while the test moves it.
 */
#include "cmd/gui/testing.h"

#include <fstream>
#include <future>
#include <sstream>

namespace vb::gui {
namespace {

// A file that cannot be opened reads as an empty string, not as a failure.
std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Commands : public ::testing::Test {
 protected:
  // The settings file is written before startup so that the application starts with two servers,
  // "cs2" and "s1" selected. app_ only points at the application startup returns; it does not own
  // it.
  void SetUp() override {
    h_.writeSettings([](settings::Settings& s) {
      s.Servers = {makeServer("s1", "Франкфурт", "DE"), makeServer("s2", "Москва", "RU")};
      s.SelectedGame = "cs2";
      s.SelectedServer = "s1";
    });
    app_ = &h_.startup();
  }
  Harness h_;
  TestApp* app_ = nullptr;
};

// The setter cases ask for values that differ from the current ones, so a change that slipped past
// the idle rule would show up.
TEST_F(Commands, IdleRuleRefusesWhileBoostingAndChangesNothing) {
  ASSERT_FALSE(app_->Start().second);
  // Read after Start, so anything Start itself saves is not counted as a change.
  const std::string before = fileText(h_.settingsPath);
  struct Case {
    const char* name;
    std::function<StateErr()> call;
  } cases[] = {
      {"SelectGame", [&] { return app_->SelectGame("dota2"); }},
      {"SelectServer", [&] { return app_->SelectServer("s2"); }},
      {"SetMode", [&] { return app_->SetMode("best"); }},
      {"SetTunnelTCP", [&] { return app_->SetTunnelTCP(true); }},
      {"SetPUBGLobby", [&] { return app_->SetPUBGLobby(true); }},
      {"SetAutoRoute", [&] { return app_->SetAutoRoute(false); }},
      {"DeleteGame of the boosted game", [&] { return app_->DeleteGame("cs2"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, err] = c.call();
    EXPECT_EQ(err, ErrNotIdle);
    EXPECT_EQ(st.Status.State, "active");
    EXPECT_EQ(st.SelectedGame, "cs2");
    EXPECT_EQ(st.SelectedServer, "s1");
    EXPECT_EQ(st.Mode, "duplicate");
    EXPECT_FALSE(st.TunnelTCP);
    EXPECT_TRUE(st.AutoRoute);
  }
  // Comparing the whole file also covers the PUBG lobby switch, which the State checks above do
  // not look at.
  EXPECT_EQ(fileText(h_.settingsPath), before);

  // Commands without the rule go through while boosting.
  EXPECT_FALSE(app_->DeleteGame("custom-123").second);
  EXPECT_FALSE(app_->SetTrayOnClose(false).second);
  EXPECT_FALSE(app_->SetAppEnabled("chrome", true).second);
  EXPECT_FALSE(app_->DeleteApp("app-1").second);
  // Two of the commands above end in a reconcile, which must leave the running boost alone.
  EXPECT_EQ(app_->GetState().Status.State, "active");
}

// The boost is off here, so the idle rule passes and each call fails with its own message. A
// failed command still answers with a State, which must show the old selection.
TEST_F(Commands, ValidationMessages) {
  const std::string before = fileText(h_.settingsPath);
  struct Case {
    const char* name;
    std::function<StateErr()> call;
    const char* want;
  } cases[] = {
      {"mode in other case", [&] { return app_->SetMode("Best"); }, "неизвестный режим"},
      {"empty mode", [&] { return app_->SetMode(""); }, "неизвестный режим"},
      {"hidden game", [&] { return app_->SelectGame("lol"); }, "игра не найдена"},
      {"unknown server", [&] { return app_->SelectServer("nope"); }, "сервер не найден"},
      {"unknown app", [&] { return app_->SetAppEnabled("winamp", true); }, "приложение не найдено"},
      {"own game",
       [&] {
         return app_->SaveGame({"", "Моя", {"my.exe"}});
       },
       "добавление своих игр пока недоступно"},
      {"own app",
       [&] {
         return app_->SaveApp({"", "Моё", {"my.exe"}});
       },
       "добавление своих приложений пока недоступно"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, err] = c.call();
    // Asserted first because the text is only worth comparing when there is an error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(st.Mode, "duplicate");
    EXPECT_EQ(st.SelectedGame, "cs2");
  }
  EXPECT_EQ(fileText(h_.settingsPath), before);
}

TEST_F(Commands, SettersSaveAndShowInTheState) {
  auto [st, err] = app_->SelectGame("pubg");
  ASSERT_FALSE(err);
  EXPECT_EQ(st.SelectedGame, "pubg");
  EXPECT_TRUE(st.RegionByServer);
  std::tie(st, err) = app_->SetMode("best");
  ASSERT_FALSE(err);
  std::tie(st, err) = app_->SetAutoRoute(false);
  ASSERT_FALSE(err);
  EXPECT_FALSE(st.AutoRoute);
  // The setting is stored inverted: auto route off writes noAutoRoute as true, and switching it
  // back on drops the key from the file instead of writing false.
  EXPECT_NE(fileText(h_.settingsPath).find("\"noAutoRoute\": true"), std::string::npos);
  std::tie(st, err) = app_->SetAutoRoute(true);
  ASSERT_FALSE(err);
  EXPECT_EQ(fileText(h_.settingsPath).find("noAutoRoute"), std::string::npos);
  std::tie(st, err) = app_->SetTrayOnClose(false);
  EXPECT_FALSE(st.TrayOnClose);
  // Loading the file again checks what was saved, not what the application holds in memory. Tray
  // on close is inverted too: false becomes NoTray true.
  auto saved = settings::Settings::LoadFile(h_.settingsPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->SelectedGame, "pubg");
  EXPECT_EQ(saved->Mode, tunnel::ModeBest);
  EXPECT_TRUE(saved->NoTray);
}

// Enabling an application again moves it to the end instead of adding a second entry: discord,
// chrome, discord is saved as chrome, discord. Disabling chrome then leaves discord alone.
TEST_F(Commands, SetAppEnabledKeepsOneCopyAtTheEnd) {
  ASSERT_FALSE(app_->SetAppEnabled("discord", true).second);
  ASSERT_FALSE(app_->SetAppEnabled("chrome", true).second);
  auto [st, err] = app_->SetAppEnabled("discord", true);
  ASSERT_FALSE(err);
  auto saved = settings::Settings::LoadFile(h_.settingsPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->EnabledApps, (std::vector<std::string>{"chrome", "discord"}));
  for (const auto& a : st.Apps) EXPECT_EQ(a.Enabled, a.App.ID == "chrome" || a.App.ID == "discord");
  ASSERT_FALSE(app_->SetAppEnabled("chrome", false).second);
  saved = settings::Settings::LoadFile(h_.settingsPath);
  EXPECT_EQ(saved->EnabledApps, std::vector<std::string>{"discord"});
}

TEST_F(Commands, UnwritableFolderKeepsTheChangeReportsAndDoesNotReconcile) {
  // Discord without voice relays runs in a game session keyed by the selected server.
  ASSERT_FALSE(app_->SetAppEnabled("discord", true).second);
  // The key is the server id and the mode joined by a bar. It must be in place first, otherwise
  // the unchanged key checked later would prove nothing.
  ASSERT_EQ(AppPeer::sessKey(*app_), "s1|duplicate");
  const size_t startedBefore = h_.starter.started().size();

  // A file where the folder should be: saving fails whoever we are, root included.
  const std::string folder = h_.dir + "/VornaBooster";
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  // Drops events from enabling discord, so an appsStatus seen later could only come from
  // SelectServer.
  h_.host.clear();

  auto [st, err] = app_->SelectServer("s2");
  ASSERT_TRUE(err);
  // rfind with position 0 is a starts-with test. The next check wants more text after the prefix,
  // so the cause of the failure must be included.
  EXPECT_EQ(err.text().rfind("не удалось сохранить настройки: ", 0), 0u) << err.text();
  EXPECT_GT(err.text().size(), std::string("не удалось сохранить настройки: ").size());
  // The new server stays selected in memory although the save failed, while the session below
  // still runs on the old one.
  EXPECT_EQ(st.SelectedServer, "s2");
  EXPECT_EQ(AppPeer::sessKey(*app_), "s1|duplicate") << "no reconcile after a failed save";
  EXPECT_EQ(h_.starter.started().size(), startedBefore);
  EXPECT_TRUE(h_.host.named("appsStatus").empty());
  EXPECT_TRUE(h_.sink->Has("msg=\"не удалось сохранить настройки\""));
}

TEST_F(Commands, AutostartKeepsTheOldValueOnFailure) {
  // A separate harness, because the fixture's application has already started and the hook must be
  // set before startup.
  Harness h2;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  h2.deps.setAutostart = [refuse](const std::string& exe, bool) {
    // Also refuses an unexpected program path, so the later success proves that the right path was
    // passed.
    return *refuse || exe != "/opt/vorna/vornaboost" ? core::Error::New("нет доступа к автозапуску")
                                                     : core::Error();
  };
  TestApp& a = h2.startup();
  auto [st, err] = a.SetAutostart(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "нет доступа к автозапуску");
  EXPECT_FALSE(st.Autostart);
  EXPECT_TRUE(h2.sink->Has("msg=\"автозапуск не изменён\" on=true err="));
  *refuse = false;
  std::tie(st, err) = a.SetAutostart(true);
  EXPECT_FALSE(err);
  EXPECT_TRUE(st.Autostart);
}

TEST_F(Commands, RunningProcessesLeaveOutTheProgramItself) {
  auto [list, err] = app_->RunningProcesses();
  ASSERT_FALSE(err);
  EXPECT_EQ(list, std::vector<std::string>{"game.exe"});
}

// The restart finds the processes, closes them, pauses, then reopens the program. With an unknown
// id or nothing running it must stop before closing; only the unknown id is an error.
TEST(RestartApp, ClosesARunningApplicationAndReopensItAsTheDesktopUser) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string id;
    std::vector<procs::Proc> running;
    core::Error startErr;
    std::string wantErr;
    std::vector<std::string> wantArgs;  // of the reopened program; none when nothing restarts
    // True when closing and reopening are attempted, even if the reopening fails.
    bool restarted;
  } cases[] = {
      {"unknown id", "notepad", {}, {}, "приложение не найдено", {}, false},
      {"not running", "chrome", {}, {}, "", {}, false},
      {"browser restores its tabs",
       "chrome",
       {{10, "/opt/google/chrome/chrome.exe"}, {11, "/opt/google/chrome/chrome.exe"}},
       {},
       "",
       {"--restore-last-session"},
       true},
      {"voice application without",
       "discord",
       {{20, "/usr/lib/discord/Discord.exe"}},
       {},
       "",
       {},
       true},
      {"reopening fails",
       "discord",
       {{20, "/usr/lib/discord/Discord.exe"}},
       core::Error::New("запуск: нет рабочего стола"),
       "Discord закрыт, но открыть его снова не получилось — откройте его сами.",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<std::string> asked;
    std::vector<procs::Proc> closed;
    core::Duration limit{};
    std::string startedExe;
    std::vector<std::string> startedArgs;
    h.deps.findProcs = [&](const std::vector<std::string>& names) {
      asked = names;
      return core::Result<std::vector<procs::Proc>>(c.running);
    };
    h.deps.closeProcs = [&](const std::vector<procs::Proc>& ps, core::Duration l) {
      closed = ps;
      limit = l;
    };
    h.deps.reopen = [&](const procs::Proc& p, const std::vector<std::string>& args) {
      startedExe = p.Path;
      startedArgs = args;
      return c.startErr;
    };
    TestApp& app = h.startup();
    // Waiting for the ticker first makes the count of two below mean ticker plus restart pause.
    ASSERT_TRUE(h.clock.WaitForSleepers(1));  // the ticker
    // RestartApp blocks on the harness clock, so it runs on its own thread while this one advances
    // the time.
    auto done = std::async(std::launch::async, [&] { return app.RestartApp(c.id); });
    if (c.restarted) {
      // The pause between closing and reopening runs on the controller's clock.
      ASSERT_TRUE(h.clock.WaitForSleepers(2));
      EXPECT_TRUE(startedExe.empty()) << "reopened before the pause";
      // Ends the pause; without it the restart would keep sleeping and get() below would never
      // return.
      h.clock.Advance(500ms);
    }
    // get() waits for the restart to finish, so the values captured by the hooks are final from
    // here on.
    core::Error err = done.get();
    EXPECT_EQ(err ? err.text() : "", c.wantErr);
    if (!c.restarted) {
      EXPECT_TRUE(closed.empty());
      EXPECT_TRUE(startedExe.empty());
      continue;
    }
    EXPECT_EQ(closed, c.running);
    EXPECT_EQ(limit, 8s);
    // Every process found is closed, but the program is reopened once, from the path of the first:
    // chrome's 10 and 11 are both closed and 10 supplies the path.
    EXPECT_EQ(startedExe, c.running.front().Path);
    EXPECT_EQ(startedArgs, c.wantArgs);
    EXPECT_TRUE(h.sink->Has("msg=\"перезапуск приложения\" app=" + c.id));
    // The failure line must appear in the log exactly when the reopen hook returned an error.
    EXPECT_EQ(h.sink->Has("не удалось открыть приложение снова"), bool(c.startErr));
  }
}

}  // namespace
}  // namespace vb::gui
