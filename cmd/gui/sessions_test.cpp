/*
 * Checks how the browser and voice sessions follow the enabled applications and the relay lists.
 * Each test fills the lists with setRelays, then enables an application or reconciles, and looks
 * at what the starter recorded and what AppsStatus reports. Sessions are told apart by their
 * priority: -2 for browsers, -1 for voice and 0 for the game, so a changed priority constant has
 * to be changed here too.
 */
#include "cmd/gui/testing.h"

namespace vb::gui {
namespace {

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before startup, so the app already has a server and a selected game when it comes
    // up.
    h_.writeSettings([](settings::Settings& s) {
      s.Servers = {makeServer("s1", "Франкфурт", "DE")};
      s.SelectedGame = "cs2";
    });
    app_ = &h_.startup();
  }
  // The relays share one address and one key, so tests tell them apart by id and name.
  static settings::Server relay(std::string id, std::string name, bool offline = false) {
    auto r = makeServer(std::move(id), std::move(name), "SE", "127.0.0.1:44001", "relay-key-1");
    r.Offline = offline;
    return r;
  }
  Harness h_;
  TestApp* app_ = nullptr;
};

TEST_F(Sessions, BrowserSessionStartsThenRetargets) {
  app_->setRelays({}, {relay("b1", "Стокгольм")}, {}, {});
  auto [st, err] = app_->SetAppEnabled("chrome", true);
  ASSERT_FALSE(err) << err.text();
  auto browser = h_.starter.byPriority(-2);
  ASSERT_EQ(browser.size(), 1u);
  const auto& cfg = browser[0]->cfg;
  EXPECT_EQ(cfg.Mode, tunnel::ModeBest);
  // The browser plan passes dnsResolver() to its session; the voice plan passes an empty address,
  // which the next test checks.
  EXPECT_EQ(cfg.DNS.ToString(), "1.1.1.1:53");
  EXPECT_EQ(cfg.Targets, (booster::Targets{{}, false, {"chrome.exe"}}));
  EXPECT_EQ(cfg.Credentials.PSK, "relay-key-1");
  EXPECT_FALSE(cfg.Split);
  // The key is the relay's id plus a failover suffix, which is empty here.
  EXPECT_EQ(AppPeer::appSessKey(*app_), "b1");
  EXPECT_TRUE(h_.starter.byPriority(0).empty()) << "browsers alone need no game session";
  EXPECT_EQ(st.AppsStatus, (AppsStatus{true, "s1", "Стокгольм", "", ""}));
  EXPECT_TRUE(st.AppsAvailable);
  EXPECT_TRUE(h_.sink->Has("msg=\"сервер для браузеров\" group=Стокгольм node=Стокгольм"));

  ASSERT_FALSE(app_->SetAppEnabled("firefox", true).second);
  // Still one start: the second browser changes the targets but not the key "b1", so the slot
  // retargets the running session through SetTargets.
  EXPECT_EQ(h_.starter.byPriority(-2).size(), 1u);
  EXPECT_EQ(browser[0]->retargets().back(),
            (booster::Targets{{}, false, {"chrome.exe", "firefox.exe"}}));
}

TEST_F(Sessions, DisablingTheLastBrowserStopsOnlyTheBrowserSession) {
  app_->setRelays({}, {relay("b1", "Стокгольм")}, {relay("v1", "Хельсинки")}, {});
  ASSERT_FALSE(app_->SetAppEnabled("chrome", true).second);
  ASSERT_FALSE(app_->SetAppEnabled("discord", true).second);
  auto browser = h_.starter.byPriority(-2).at(0);
  auto voice = h_.starter.byPriority(-1);
  ASSERT_EQ(voice.size(), 1u);
  EXPECT_EQ(voice[0]->cfg.Mode, tunnel::ModeBest);
  EXPECT_FALSE(voice[0]->cfg.DNS.IsValid());
  EXPECT_EQ(voice[0]->cfg.Targets, (booster::Targets{{}, false, {"Discord.exe"}}));
  EXPECT_TRUE(h_.sink->Has("msg=\"сервер для Discord\" group=Хельсинки"));
  EXPECT_EQ(app_->GetState().AppsStatus, (AppsStatus{true, "s1", "Стокгольм", "Хельсинки", ""}));

  auto [st, err] = app_->SetAppEnabled("chrome", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(browser->stops(), 1);
  // Each session has a slot of its own, so emptying the browser slot must not touch the voice
  // session.
  EXPECT_EQ(voice[0]->stops(), 0);
  EXPECT_EQ(AppPeer::appSession(*app_), nullptr);
  EXPECT_EQ(st.AppsStatus, (AppsStatus{true, "s1", "", "Хельсинки", ""}));
}

// Walks one browser session through three relay lists; the slot's key shows which relay was
// chosen.
TEST_F(Sessions, RelayChoice) {
  // All offline: the first one anyway.
  app_->setRelays({}, {relay("b1", "Стокгольм", true), relay("b2", "Рига", true)}, {}, {});
  ASSERT_FALSE(app_->SetAppEnabled("chrome", true).second);
  ASSERT_EQ(AppPeer::appSessKey(*app_), "b1");
  auto first = h_.starter.byPriority(-2).at(0);

  // A new first online relay with another id: restart on it.
  app_->setRelays({}, {relay("b1", "Стокгольм", true), relay("b2", "Рига")}, {}, {});
  ASSERT_FALSE(AppPeer::reconcile(*app_));
  // chooseRelay now skips the offline b1, the key changes from "b1" to "b2", and the slot stops
  // the old session before it starts the second one.
  EXPECT_EQ(first->stops(), 1);
  EXPECT_EQ(h_.starter.byPriority(-2).size(), 2u);
  EXPECT_EQ(AppPeer::appSessKey(*app_), "b2");

  // The list went away: browsers are no longer tunnelled and nothing is reported for them.
  app_->setRelays({}, {}, {}, {});
  ASSERT_FALSE(AppPeer::reconcile(*app_));
  EXPECT_EQ(AppPeer::appSession(*app_), nullptr);
  EXPECT_EQ(app_->GetState().AppsStatus, AppsStatus{});
}

TEST_F(Sessions, FailuresShowInAppsStatus) {
  app_->setRelays({}, {relay("b1", "Стокгольм")}, {}, {});
  // Fails browser sessions alone; the empty error lets starts with another priority through.
  h_.starter.fail = [](const booster::StartConfig& c) {
    return c.Priority == -2 ? core::Error::New("перехват: фильтр не принят") : core::Error();
  };
  auto [st, err] = app_->SetAppEnabled("chrome", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "перехват: фильтр не принят");
  // The relay's name is reported next to the error even though no session runs.
  EXPECT_EQ(st.AppsStatus,
            (AppsStatus{false, "s1", "Стокгольм", "", "перехват: фильтр не принят"}));
  EXPECT_TRUE(h_.sink->Has("туннель браузеров не запущен"));

  // A browser failure fails Start too; the game session is not left capturing the game.
  auto [st2, err2] = app_->Start();
  ASSERT_TRUE(err2);
  EXPECT_EQ(st2.Status.State, "idle");
  EXPECT_EQ(st2.Status.Error, "перехват: фильтр не принят");
  EXPECT_EQ(AppPeer::session(*app_), nullptr);

  AppPeer::setUpdateRequired(*app_, true);
  // With the injected failure gone, the update flag is what remains to refuse the session.
  h_.starter.fail = nullptr;
  EXPECT_EQ(AppPeer::reconcile(*app_), ErrUpdateRequired);
  // The slot returns the plan's refusal before it calls Start, so nothing reaches the starter. The
  // failed attempts above are not counted either.
  EXPECT_TRUE(h_.starter.byPriority(-2).empty());
}

TEST_F(Sessions, EndedSessionsUpdateAppsStatus) {
  app_->setRelays({}, {relay("b1", "Стокгольм")}, {relay("v1", "Хельсинки")}, {});
  ASSERT_FALSE(app_->SetAppEnabled("chrome", true).second);
  ASSERT_FALSE(app_->SetAppEnabled("discord", true).second);
  ASSERT_FALSE(app_->Start().second);
  auto browser = h_.starter.byPriority(-2).at(0);
  auto voice = h_.starter.byPriority(-1).at(0);

  browser->End(core::Error::New("перехват: устройство пропало"));
  // Drops the events of the set-up, so that the one appsStatus event counted below comes from the
  // ended session.
  h_.host.clear();
  AppPeer::tick(*app_, 1);
  auto st = app_->GetState();
  EXPECT_FALSE(st.AppsStatus.Active) << "Chrome is still enabled, so apps are not all carried";
  EXPECT_EQ(st.AppsStatus.Error, "перехват: устройство пропало");
  EXPECT_EQ(st.Status.State, "active") << "the game boost is untouched";
  EXPECT_EQ(AppPeer::appSession(*app_), nullptr);
  EXPECT_EQ(h_.host.named("appsStatus").size(), 1u);
  EXPECT_TRUE(h_.sink->Has("туннель браузеров остановлен"));

  // An end without an error: the handler empties the voice slot and clears Active but leaves the
  // reported error text alone.
  voice->End(core::Error());
  AppPeer::tick(*app_, 1);
  st = app_->GetState();
  EXPECT_FALSE(st.AppsStatus.Active);
  EXPECT_EQ(AppPeer::voiceSession(*app_), nullptr);

  // The next reconcile starts both again.
  ASSERT_FALSE(AppPeer::reconcile(*app_));
  // The end handlers emptied both slots, so the reconcile finds nothing to retarget and starts new
  // sessions; the count of two includes the ended one.
  EXPECT_EQ(h_.starter.byPriority(-2).size(), 2u);
  EXPECT_EQ(h_.starter.byPriority(-1).size(), 2u);
}

}  // namespace
}  // namespace vb::gui
