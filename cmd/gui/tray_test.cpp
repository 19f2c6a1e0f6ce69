/*
 * Drives the whole app through a harness whose fake host records the menu, the tray item and
 * counts of window calls. Menu entries are invoked directly, as a click would, and the tests then
 * compare the item's text, the app state and those counts. Settings are written before startup;
 * later changes go through the app.
 */
#include "cmd/gui/testing.h"

namespace vb::gui {
namespace {

TEST(Tray, MenuAndItemFollowTheStatus) {
  Harness h;
  h.writeSettings([](settings::Settings& s) {
    s.Servers = {makeServer("s1", "Франкфурт", "DE")};
    s.SelectedGame = "cs2";
  });
  TestApp& app = h.startup();
  const auto& m = h.host.menu;
  EXPECT_EQ(m.Tooltip, "Vorna Zever");
  ASSERT_EQ(m.Entries.size(), 4u);
  EXPECT_EQ(m.Entries[0].Title, "Открыть Vorna Zever");
  EXPECT_EQ(m.Entries[1].Title, "Погнали");
  EXPECT_EQ(m.Entries[1].Tooltip, "Включить ускорение выбранной игры");
  EXPECT_TRUE(m.Entries[1].BoostItem);
  EXPECT_TRUE(m.Entries[2].Title.empty());
  EXPECT_EQ(m.Entries[3].Title, "Выход");
  EXPECT_EQ(m.Entries[3].Tooltip, "Закрыть Vorna Zever и отключить ускорение");
  EXPECT_EQ(h.host.tray->title, "Погнали");
  EXPECT_TRUE(h.host.tray->enabled);

  // While starting the item waits and cannot be clicked.
  std::string seenTitle;
  bool seenEnabled = true;
  // The hook runs in the middle of a start, the one moment when the waiting title can be seen.
  // Returning an empty error lets the start go on, so the status ends as active.
  h.starter.fail = [&](const booster::StartConfig&) {
    seenTitle = h.host.tray->title;
    seenEnabled = h.host.tray->enabled;
    return core::Error();
  };
  m.Entries[1].Action();  // the tray's start/stop item
  EXPECT_EQ(seenTitle, "Подождите…");
  EXPECT_FALSE(seenEnabled);
  EXPECT_EQ(app.GetState().Status.State, "active");
  EXPECT_EQ(h.host.tray->title, "Остановить ускорение");
  EXPECT_EQ(h.host.tray->tooltip, "Vorna Zever — ускорение включено");
  // Starting from the tray must leave the window alone; only the click on the icon below raises
  // this count.
  EXPECT_EQ(h.host.shows, 0);

  m.Entries[1].Action();
  EXPECT_EQ(app.GetState().Status.State, "idle");
  EXPECT_EQ(h.host.tray->title, "Погнали");
  EXPECT_EQ(h.host.tray->tooltip, "Vorna Zever");

  m.OnClick();
  EXPECT_EQ(h.host.shows, 1);
}

TEST(Tray, ToggleWithoutAServerOpensTheWindow) {
  Harness h;
  h.writeSettings([](settings::Settings& s) { s.SelectedGame = "cs2"; });
  TestApp& app = h.startup();
  // Clears what startup recorded, so the checks below see only the effect of the click.
  h.host.clear();
  h.host.menu.Entries[1].Action();
  EXPECT_EQ(h.host.shows, 1);
  EXPECT_EQ(app.GetState().Status.State, "idle");
  EXPECT_TRUE(h.host.named("status").empty());
}

TEST(Tray, ClosingHidesOrQuits) {
  Harness h;
  TestApp& app = h.startup();
  // Tray on close: both the page's button and the window's close hide.
  app.CloseWindow();
  EXPECT_EQ(h.host.hides, 1);
  EXPECT_TRUE(app.beforeClose());
  EXPECT_EQ(h.host.hides, 2);
  EXPECT_EQ(h.host.quits, 0);

  ASSERT_FALSE(app.SetTrayOnClose(false).second);
  // A false answer lets the window close but does not quit by itself; the single quit counted
  // below comes from CloseWindow.
  EXPECT_FALSE(app.beforeClose());
  app.CloseWindow();
  EXPECT_EQ(h.host.quits, 1);
  EXPECT_EQ(h.host.trayRemoved, 1);

  // Quitting is final, whatever the setting says; the tray goes once.
  ASSERT_FALSE(app.SetTrayOnClose(true).second);
  // The earlier quit left its flag set, which overrides the setting just turned back on. QuitApp
  // still reaches the host a second time, but the tray's own flag stops another removal.
  EXPECT_FALSE(app.beforeClose());
  app.QuitApp();
  EXPECT_EQ(h.host.quits, 2);
  EXPECT_EQ(h.host.trayRemoved, 1);
}

TEST(Tray, ClosingQuitsWhenTheTrayDidNotStart) {
  Harness h;
  // A failed tray outranks the setting: trayOnClose answers false before it reads the stored
  // value, so closing quits.
  h.host.trayFails = true;
  TestApp& app = h.startup();
  ASSERT_FALSE(app.SetTrayOnClose(true).second);
  EXPECT_FALSE(app.beforeClose()) << "hiding would leave no way back";
  app.CloseWindow();
  EXPECT_EQ(h.host.hides, 0);
  EXPECT_EQ(h.host.quits, 1);
  EXPECT_TRUE(h.sink->Has("значок в трее не запустился"));
}

TEST(Tray, FitWindow) {
  // The large window needs 1280+40 by 820+80, so a 1320x900 screen just fits and a height of 899
  // falls back to 1080x700. The third member of a screen marks the current one; others are
  // skipped, and without a list the large size stays.
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    bool fail;
    int w, h;
  } cases[] = {
      {"1366x768", {{1366, 768, true}}, false, 1080, 700},
      {"1920x1080", {{1920, 1080, true}}, false, 1280, 820},
      {"just enough", {{1320, 900, true}}, false, 1280, 820},
      {"one short in height", {{1920, 899, true}}, false, 1080, 700},
      {"small screen elsewhere", {{1920, 1080, true}, {1024, 768, false}}, false, 1280, 820},
      {"no screen list", {}, true, 1280, 820},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the centring count at one.
    Harness hs;
    hs.host.screens = c.screens;
    if (c.fail) hs.host.screensErr = core::Error::New("нет экранов");
    TestApp& app = hs.startup();
    app.fitWindow();
    EXPECT_EQ(hs.host.width, c.w);
    EXPECT_EQ(hs.host.height, c.h);
    EXPECT_EQ(hs.host.centered, 1);
  }
}

}  // namespace
}  // namespace vb::gui
