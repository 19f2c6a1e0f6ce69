// Test doubles for the controller: sessions that record what they were asked, a starter that
// hands them out, a host that records events and window calls, and a harness that builds an App
// over a temporary settings file with a fake clock.
#pragma once

#include "cmd/gui/app.h"
#include "internal/core/log_capture.h"
#include "internal/settings/protect.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>

namespace vb::gui {

// Reaches the controller's internals that tests drive directly.
struct AppPeer {
  static core::Error reconcile(App& a) { return a.boost_.Reconcile(); }
  static void haltAccess(App& a, const std::string& reason) { a.boost_.HaltAccess(reason); }
  static void setToken(App& a, std::string t) {
    std::lock_guard lk(a.rt_.mu());
    a.access_.setTokenLocked(std::move(t));
  }
  static void setUpdateRequired(App& a, bool on) {
    std::lock_guard lk(a.rt_.mu());
    a.updates_.setRequiredLocked(on);
  }
  static core::Result<protocol::Credentials> ticket(App& a, bool force) {
    return a.access_.Ticket(core::Context::Background(), force);
  }
  static std::string sessKey(App& a) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.sessKeyLocked();
  }
  static std::string appSessKey(App& a) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.appSessKeyLocked();
  }
  static SessionPtr session(App& a) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.sessionLocked();
  }
  static SessionPtr appSession(App& a) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.appSessionLocked();
  }
  static SessionPtr voiceSession(App& a) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.voiceSessionLocked();
  }
  static bool boosting(App& a) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.boostingLocked();
  }
  static std::optional<booster::Split> autoSplit(App& a, const std::string& game,
                                                 const settings::Server& s) {
    std::lock_guard lk(a.rt_.mu());
    return a.boost_.autoSplitLocked(game, s);
  }
  static const settings::Settings& settingsOf(App& a) { return a.settings_; }
  static uint64_t ticks(App& a) { return a.ticks_.load(); }
  static void tick(App& a, uint64_t i) { a.tick(i); }
  static std::mutex& opMu(App& a) { return a.rt_.opMu(); }
  // Whether another thread could take `mu` right now (false: someone holds it).
  static bool muFree(App& a) {
    bool free = false;
    std::thread([&] {
      if (a.rt_.mu().try_lock()) {
        free = true;
        a.rt_.mu().unlock();
      }
    }).join();
    return free;
  }
};

class FakeSession : public booster::BoostSession {
 public:
  explicit FakeSession(booster::StartConfig c) : cfg(std::move(c)) {}
  core::Error Stop() override {
    core::Error err;
    {
      std::lock_guard lk(m_);
      ++stops_;
      done_ = true;
      err = err_;
    }
    if (onStop) onStop();
    return err;
  }
  bool Done() const override {
    std::lock_guard lk(m_);
    return done_;
  }
  core::Error Err() const override {
    std::lock_guard lk(m_);
    return err_;
  }
  core::Error SetTargets(const booster::Targets& t) override {
    std::lock_guard lk(m_);
    targets_.push_back(t);
    return {};
  }
  core::Error SetCredentials(const protocol::Credentials& c) override {
    std::lock_guard lk(m_);
    creds_.push_back(c);
    return {};
  }
  booster::Snapshot GetSnapshot() const override {
    std::lock_guard lk(m_);
    return snap;
  }
  // The session ends by itself (a capture failure).
  void End(core::Error e) {
    std::lock_guard lk(m_);
    err_ = std::move(e);
    done_ = true;
  }
  int stops() const {
    std::lock_guard lk(m_);
    return stops_;
  }
  std::vector<booster::Targets> retargets() const {
    std::lock_guard lk(m_);
    return targets_;
  }
  std::vector<protocol::Credentials> creds() const {
    std::lock_guard lk(m_);
    return creds_;
  }

  const booster::StartConfig cfg;
  booster::Snapshot snap;
  // Runs after the session is marked stopped, on the stopping thread.
  std::function<void()> onStop;

 private:
  mutable std::mutex m_;
  bool done_ = false;
  int stops_ = 0;
  core::Error err_;
  std::vector<booster::Targets> targets_;
  std::vector<protocol::Credentials> creds_;
};

// Hands out FakeSessions and remembers them; `fail` decides per config whether a start fails.
class FakeStarter {
 public:
  booster::Starter fn() {
    return
        [this](booster::StartConfig cfg) -> core::Result<std::shared_ptr<booster::BoostSession>> {
          std::lock_guard lk(m_);
          if (fail) {
            if (auto e = fail(cfg)) return core::Fail(e);
          }
          auto s = std::make_shared<FakeSession>(std::move(cfg));
          started_.push_back(s);
          return std::shared_ptr<booster::BoostSession>(s);
        };
  }
  std::vector<std::shared_ptr<FakeSession>> started() const {
    std::lock_guard lk(m_);
    return started_;
  }
  // The sessions started with the given priority (0 game, -1 voice, -2 browsers).
  std::vector<std::shared_ptr<FakeSession>> byPriority(int16_t p) const {
    std::vector<std::shared_ptr<FakeSession>> out;
    for (auto& s : started()) {
      if (s->cfg.Priority == p) out.push_back(s);
    }
    return out;
  }
  std::function<core::Error(const booster::StartConfig&)> fail;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeSession>> started_;
};

class FakeBoostTrayItem : public BoostTrayItem {
 public:
  void Set(const std::string& t, bool e) override {
    std::lock_guard lk(m_);
    title = t;
    enabled = e;
  }
  void SetTooltip(const std::string& t) override {
    std::lock_guard lk(m_);
    tooltip = t;
  }
  std::string title, tooltip;
  bool enabled = false;

 private:
  std::mutex m_;
};

class FakeHost : public Host {
 public:
  void Emit(const std::string& event, const json& payload) override {
    if (onEmit) onEmit(event, payload);
    std::lock_guard lk(m_);
    events_.emplace_back(event, payload);
  }
  void ShowWindow() override { ++shows; }
  void HideWindow() override { ++hides; }
  void Quit() override { ++quits; }
  core::Result<std::vector<Screen>> Screens() override {
    if (screensErr) return core::Fail(screensErr);
    return screens;
  }
  void SetSize(int w, int h) override {
    width = w;
    height = h;
  }
  void Center() override { ++centered; }
  core::Error OpenURL(const std::string& url) override {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard lk(m_);
      urls_.push_back(url);
      f = onOpen;
    }
    if (f) f(url);
    return {};
  }
  std::vector<std::string> urls() const {
    std::lock_guard lk(m_);
    return urls_;
  }
  void StartTray(TrayMenu m, std::function<void(std::shared_ptr<BoostTrayItem>)> ready) override {
    menu = std::move(m);
    ready(trayFails ? nullptr : tray);
  }
  void RemoveTray() override { ++trayRemoved; }

  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<json> named(const std::string& name) const {
    std::vector<json> out;
    for (auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(m_);
    events_.clear();
  }

  // Runs on the emitting thread before the event is recorded; it must not call the controller.
  std::function<void(const std::string&, const json&)> onEmit;
  std::atomic<int> shows{0}, hides{0}, quits{0}, centered{0}, trayRemoved{0};
  int width = 0, height = 0;
  std::vector<Screen> screens;
  core::Error screensErr;
  TrayMenu menu;
  std::shared_ptr<FakeBoostTrayItem> tray = std::make_shared<FakeBoostTrayItem>();
  bool trayFails = false;  // StartTray hands back no item
  // Runs on the opening thread (a browser sign-in's), like a browser that follows the address.
  std::function<void(const std::string&)> onOpen;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::string> urls_;
};

inline settings::Server makeServer(std::string id, std::string name, std::string region,
                                   std::string exit = "127.0.0.1:40001",
                                   std::string psk = "secret-psk-1") {
  settings::Server s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Region = std::move(region);
  s.Exit = std::move(exit);
  s.PSK = std::move(psk);
  return s;
}

// One controller over a temporary settings folder, a fake clock, fake sessions and a fake host.
class Harness {
 public:
  Harness() {
    settingsPath = dir + "/VornaBooster/settings.json";
    sink = std::make_shared<core::LogCapture>();
    buffer = std::make_shared<logbuf::Buffer>(500);
    log = core::Logger(core::TeeWriter({sink, buffer}), core::Level::Debug);
    deps.start = starter.fn();
    deps.clock = &clock;
    deps.wallNow = [this] { return wall; };
    deps.running = [this]() -> core::Result<procs::NameSet> {
      std::lock_guard lk(runMu);
      return running;
    };
    deps.candidates = [](const std::vector<std::string>& ex) {
      std::vector<std::string> out{"game.exe", "vornaboost"};
      std::erase_if(out, [&](const std::string& n) {
        return std::find(ex.begin(), ex.end(), n) != ex.end();
      });
      return core::Result<std::vector<std::string>>(out);
    };
    deps.settingsPath = [this] { return core::Result<std::string>(settingsPath); };
    deps.loadSettingsFile = [](const std::string& p) { return settings::Settings::LoadFile(p); };
    deps.builtinServers = [this] { return core::Result<std::vector<settings::Server>>(builtin); };
    deps.flushDNS = [this] {
      ++flushes;
      return core::Error();
    };
    deps.winDivertPresent = [] { return true; };
    deps.admin = [] { return true; };
    deps.executable = [] { return core::Result<std::string>("/opt/vorna/vornaboost"); };
    deps.autostartInstalled = [](const std::string&) { return false; };
    deps.setAutostart = [](const std::string&, bool) { return core::Error(); };
    // The saved login's key lives in the scratch folder, never in the user's own settings.
    deps.protect = [this](std::string_view p) { return settings::Protect(protectScope(), p); };
    deps.unprotect = [this](std::string_view t) { return settings::Unprotect(protectScope(), t); };
    deps.spawn = [this](const char* name, std::function<void()> fn) {
      {
        std::lock_guard lk(spawnMu);
        spawned.emplace_back(name);
      }
      fn();
    };
  }
  ~Harness() { app.reset(); }

  // Writes the settings file the controller will load.
  void writeSettings(const std::function<void(settings::Settings&)>& edit) {
    auto s = settings::Settings::New(settingsPath);
    edit(s);
    auto err = s.Save();
    ASSERT_FALSE(err) << err.text();
  }

  App& startup() {
    app = std::make_unique<App>(log, buffer, deps);
    app->startup(core::Context::Background(), &host);
    app->waitTasks();
    return *app;
  }

  settings::ProtectScope protectScope(uint32_t uid = 1000) const {
    return {dir + "/protect.key", "test-machine", uid};
  }

  std::vector<std::string> spawnedNames() {
    std::lock_guard lk(spawnMu);
    return spawned;
  }
  void setRunning(procs::NameSet s) {
    std::lock_guard lk(runMu);
    running = std::move(s);
  }

  testutil::ScratchDir scratch{"vb-gui"};  // goes last, after the controller
  std::string dir = scratch.Path(), settingsPath;
  std::shared_ptr<core::LogCapture> sink;
  std::shared_ptr<logbuf::Buffer> buffer;
  core::Logger log;
  core::FakeClock clock;
  core::WallTime wall = std::chrono::system_clock::from_time_t(1700000000);
  FakeStarter starter;
  FakeHost host;
  std::vector<settings::Server> builtin;
  std::atomic<int> flushes{0};
  Deps deps;
  std::unique_ptr<App> app;

 private:
  std::mutex runMu, spawnMu;
  procs::NameSet running;
  std::vector<std::string> spawned;
};

}  // namespace vb::gui
