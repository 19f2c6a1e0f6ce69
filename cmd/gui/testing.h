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
  // Runs `f` on the boost part under its lock.
  template <class F>
  static auto boost(App& a, F f) {
    // The mutex is not recursive, so the callback must not call a method that takes this lock
    // itself. The result is returned by value, which lets a session pointer or key be used after
    // the lock is released.
    std::lock_guard lk(a.boost_.mu_);
    return f(a.boost_);
  }
  static core::Error reconcile(App& a) { return a.boost_.Reconcile(); }
  static void haltAccess(App& a, const std::string& reason) { a.boost_.HaltAccess(reason); }
  static void setToken(App& a, std::string t) { a.access_.setToken(std::move(t)); }
  static void setUpdateRequired(App& a, bool on) { a.updates_.setRequired(on); }
  static core::Result<protocol::Credentials> ticket(App& a, bool force) {
    return a.access_.Ticket(core::Context::Background(), force).creds;
  }
  // The keyLocked and currentLocked calls here and below expect the boost part's lock to be held
  // already, which is why they go through boost().
  static std::string sessKey(App& a) {
    return boost(a, [](auto& b) { return b.game_.keyLocked(); });
  }
  static std::string appSessKey(App& a) {
    return boost(a, [](auto& b) { return b.browser_.keyLocked(); });
  }
  static SessionPtr session(App& a) {
    return boost(a, [](auto& b) { return b.game_.currentLocked(); });
  }
  static SessionPtr appSession(App& a) {
    return boost(a, [](auto& b) { return b.browser_.currentLocked(); });
  }
  static SessionPtr voiceSession(App& a) {
    return boost(a, [](auto& b) { return b.voice_.currentLocked(); });
  }
  static bool boosting(App& a) {
    return boost(a, [](auto& b) { return b.boosting_; });
  }
  // Hands over fresh copies of the settings and the server lists, so the choice is made from what
  // both parts hold at the moment of the call.
  static std::optional<booster::Split> autoSplit(App& a, const std::string& game,
                                                 const settings::Server& s) {
    return a.boost_.autoSplit(game, s, a.settings_.Snapshot(), a.servers_.Snapshot());
  }
  static uint64_t ticks(App& a) { return a.ticks_.load(); }
  // Runs the work of tick number i directly on the calling thread, without waiting for the clock.
  static void tick(App& a, uint64_t i) { a.tick(i); }
  static std::mutex& opMu(App& a) { return a.rt_.opMu(); }
  // Whether another thread could take every part's lock right now (false: someone holds one).
  static bool muFree(App& a) {
    // A part that gains its own mutex has to be added here, or the tests that check for work done
    // off the locks will not notice it.
    std::mutex* locks[] = {&a.boost_.mu_, &a.access_.mu_, &a.servers_.mu_, &a.updates_.mu_,
                           &a.settings_.mu_};
    bool free = true;
    // Probing needs a separate thread: calling try_lock on a std::mutex that the caller already
    // owns is undefined behaviour, and the caller may be the very thread holding it. The join
    // comes before the result is read, so a plain bool is enough.
    std::thread([&] {
      for (std::mutex* m : locks) {
        if (!m->try_lock()) {
          free = false;
          continue;
        }
        m->unlock();
      }
    }).join();
    return free;
  }
};

// The controller as the tests drive it: each page method called on the part that owns it and
// answered as the page is (the State after a command, a sign-in step's AuthResult); the binder's
// own test covers the way from the page's JSON to these calls.
class TestApp : public App {
 public:
  using App::App;
  using S = const std::string&;

  // The command runs first, as the argument of withState, and the State is read afterwards, so the
  // answer already shows the command's effect. A failed command still comes with a State beside
  // its error.
  StateErr Start() { return withState(boost_.Start()); }
  StateErr Stop() { return withState(boost_.Stop()); }
  std::pair<std::vector<PathView>, core::Error> TestServer(S id) { return boost_.TestServer(id); }
  StateErr SelectGame(S id) { return withState(boost_.SelectGame(id)); }
  StateErr SelectServer(S id) { return withState(boost_.SelectServer(id)); }
  StateErr SetMode(S mode) { return withState(boost_.SetMode(mode)); }
  StateErr SetTunnelTCP(bool on) { return withState(boost_.SetTunnelTCP(on)); }
  StateErr SetPUBGLobby(bool on) { return withState(boost_.SetPUBGLobby(on)); }
  StateErr SetAutoRoute(bool on) { return withState(boost_.SetAutoRoute(on)); }
  StateErr SaveGame(const settings::CustomGame& g) { return withState(boost_.SaveGame(g)); }
  StateErr DeleteGame(S id) { return withState(boost_.DeleteGame(id)); }
  StateErr SaveApp(const settings::CustomGame& g) { return withState(boost_.SaveApp(g)); }
  StateErr DeleteApp(S id) { return withState(boost_.DeleteApp(id)); }
  StateErr SetAppEnabled(S id, bool on) { return withState(boost_.SetAppEnabled(id, on)); }
  StateErr SetAutostart(bool on) { return withState(settings_.SetAutostart(on)); }
  StateErr SetTrayOnClose(bool on) { return withState(settings_.SetTrayOnClose(on)); }
  std::pair<std::vector<std::string>, core::Error> RunningProcesses() {
    return programs_.RunningProcesses();
  }
  core::Error RestartApp(S id) { return programs_.RestartApp(id); }
  void CloseWindow() { window_.CloseWindow(); }
  void QuitApp() { window_.QuitApp(); }

  std::pair<AuthResult, core::Error> Register(S email, S password) {
    return auth(access_.Register(email, password));
  }
  std::pair<AuthResult, core::Error> Verify(S email, S code) {
    return auth(access_.Verify(email, code));
  }
  std::pair<AuthResult, core::Error> Login(S email, S password) {
    return auth(access_.Login(email, password));
  }
  core::Error ResendCode(S email, bool reset) { return access_.ResendCode(email, reset); }
  core::Error ForgotPassword(S email) { return access_.ForgotPassword(email); }
  std::pair<AuthResult, core::Error> ResetPassword(S email, S code, S password) {
    return auth(access_.ResetPassword(email, code, password));
  }
  std::pair<AuthResult, core::Error> LoginBrowser(S via) { return auth(access_.LoginBrowser(via)); }
  std::pair<AuthResult, core::Error> ConfirmBrowserLogin(bool yes) {
    return auth(access_.ConfirmBrowserLogin(yes));
  }
  void CancelBrowserLogin() { access_.CancelBrowserLogin(); }
  std::pair<json, core::Error> AuthProviders() { return access_.AuthProviders(); }
  // Signing out has no error to report here, so the State is paired with an empty one.
  StateErr Logout() {
    access_.Logout();
    return withState({});
  }
  std::pair<json, core::Error> Devices() { return access_.Devices(); }
  core::Error LogoutOthers() { return access_.LogoutOthers(); }
  core::Error ChangePassword(S current, S next) { return access_.ChangePassword(current, next); }
  core::Error ChangeEmail(S email, S password) { return access_.ChangeEmail(email, password); }
  StateErr ConfirmEmail(S code) { return withState(access_.ConfirmEmail(code)); }
  StateErr RefreshAccount() { return withState(access_.RefreshNow()); }

 private:
  StateErr withState(core::Error err) { return {GetState(), std::move(err)}; }
  // The State is passed as a callable, leaving it to authAnswer whether and when to read it.
  std::pair<AuthResult, core::Error> auth(const core::Result<SignIn>& r) {
    return authAnswer(r, [this] { return GetState(); });
  }
};

// Stands in for a running session and records each stop, retarget and credentials change for the
// test to inspect. The mutex guards the record because controller threads and the test may use it
// at once; cfg is const and is read without it.
class FakeSession : public booster::BoostSession {
 public:
  explicit FakeSession(booster::StartConfig c) : cfg(std::move(c)) {}
  core::Error Stop() override {
    core::Error err;
    {
      std::lock_guard lk(m_);
      // Counts each call, so a session stopped twice shows 2 instead of hiding the repeat.
      ++stops_;
      done_ = true;
      err = err_;
    }
    // Called after the lock is released, so the hook may ask this session for Done() or stops()
    // without blocking itself. It already sees the session as done.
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
    // Leaves the stop count alone, so a test can tell a session that ended by itself from one that
    // was stopped. A later Stop() returns the same error.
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
  // The returned function keeps a pointer to this object, so the starter must outlive the
  // dependencies that hold the function.
  booster::Starter fn() {
    return
        [this](booster::StartConfig cfg) -> core::Result<std::shared_ptr<booster::BoostSession>> {
          std::lock_guard lk(m_);
          // The hook runs with the lock held and must not call started() or byPriority(). When it
          // returns an error no session is created, so failed starts do not appear in the list.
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
    // Works on the copy that started() returns, so the lock is not held during the loop. Matches
    // keep the order in which they were started, including sessions that have since stopped.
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
  // Failover workers set the tooltip from their own threads: tests read it through the lock.
  std::string Tooltip() const {
    std::lock_guard lk(m_);
    return tooltip;
  }
  std::string title, tooltip;
  bool enabled = false;

 private:
  mutable std::mutex m_;
};

class FakeHost : public Host {
 public:
  void Emit(const std::string& event, const json& payload) override {
    // Runs outside the lock, so the hook may read events() or named(); the event being emitted is
    // not in them yet.
    if (onEmit) onEmit(event, payload);
    std::lock_guard lk(m_);
    events_.emplace_back(event, payload);
  }
  void ShowWindow() override { ++shows; }
  void HideWindow() override { ++hides; }
  void Quit() override { ++quits; }
  core::Result<std::vector<Screen>> Screens() override {
    // Set the error to make the query fail; the screens list is then ignored.
    if (screensErr) return core::Fail(screensErr);
    return screens;
  }
  void SetSize(int w, int h) override {
    width = w;
    height = h;
  }
  void Center() override { ++centered; }
  core::Error OpenURL(const std::string& url) override {
    // The address is recorded and the hook copied under the lock, then the hook runs without it.
    // It can therefore call urls() and will find the new address there.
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
    // Answers at once on the calling thread, so the tray item is in place, or known to be missing,
    // when StartTray returns.
    ready(trayFails ? nullptr : tray);
  }
  void RemoveTray() override { ++trayRemoved; }

  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<json> named(const std::string& name) const {
    std::vector<json> out;
    // Goes through a copy of the events, so other threads may go on emitting meanwhile. Payloads
    // come back in the order they were recorded.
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

// Gives a server with an exit and a key but no forwarders; tests that need more routes fill in
// Forwarders themselves.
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
  // Wires each dependency to a fake owned by this object. A test replaces members of deps between
  // construction and startup(), which hands them to the controller. The lambdas hold this, so a
  // harness has to stay where it was built.
  Harness() {
    settingsPath = dir + "/VornaBooster/settings.json";
    sink = std::make_shared<core::LogCapture>();
    buffer = std::make_shared<logbuf::Buffer>(500);
    // Each line goes both to the sink, which tests search with Has(), and to the buffer behind the
    // page's journal. Debug level lets everything from that level up through.
    log = core::Logger(core::TeeWriter({sink, buffer}), core::Level::Debug);
    deps.start = starter.fn();
    deps.clock = &clock;
    // Reads the member on each call, so a test can move the wall time while the controller runs.
    deps.wallNow = [this] { return wall; };
    deps.running = [this]() -> core::Result<procs::NameSet> {
      // The ticker may list programs on its own thread while a test calls setRunning(), hence the
      // lock.
      std::lock_guard lk(runMu);
      return running;
    };
    deps.candidates = [](const std::vector<std::string>& ex) {
      std::vector<std::string> out{"game.exe", "vornaboost"};
      // Names are excluded by exact match: with game.exe in the list only vornaboost is left.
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
    // Runs the work inline and records its name first, so whatever was spawned is finished when
    // the call returns. The lock is released before that, because the work may spawn something
    // itself and would otherwise block on spawnMu.
    deps.spawn = [this](const char* name, std::function<void()> fn) {
      {
        std::lock_guard lk(spawnMu);
        spawned.emplace_back(name);
      }
      fn();
    };
  }
  // The controller has to go first. Members are destroyed in reverse order, so without this the
  // private mutexes and lists below, which its dependencies use, would be gone while it was still
  // alive.
  ~Harness() { app.reset(); }

  // Writes the settings file the controller will load.
  void writeSettings(const std::function<void(settings::Settings&)>& edit) {
    // Call this before startup(), which is when the file is read. The assertion returns only from
    // this helper; the test itself carries on, with the failure recorded.
    auto s = settings::Settings::New(settingsPath);
    edit(s);
    auto err = s.Save();
    ASSERT_FALSE(err) << err.text();
  }

  TestApp& startup() {
    // The app pointer stays null until the constructor returns, so a stub that looks at the
    // harness's app has to allow for that.
    app = std::make_unique<TestApp>(log, buffer, deps);
    app->startup(core::Context::Background(), &host);
    // Lets the tasks begun at startup finish, so tests start from a settled controller.
    app->waitTasks();
    return *app;
  }

  // A different uid gives another scope over the same key file and machine name.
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
  // Initialised from scratch, so it must stay declared after it.
  std::string dir = scratch.Path(), settingsPath;
  std::shared_ptr<core::LogCapture> sink;
  std::shared_ptr<logbuf::Buffer> buffer;
  core::Logger log;
  core::FakeClock clock;
  // A fixed moment that does not follow the fake clock; advancing that one leaves this as it is.
  core::WallTime wall = std::chrono::system_clock::from_time_t(1700000000);
  FakeStarter starter;
  FakeHost host;
  // Empty unless a test fills it before startup(), which is why the startup log reports a count of
  // 0 built-in servers.
  std::vector<settings::Server> builtin;
  std::atomic<int> flushes{0};
  Deps deps;
  std::unique_ptr<TestApp> app;

 private:
  std::mutex runMu, spawnMu;
  procs::NameSet running;
  std::vector<std::string> spawned;
};

}  // namespace vb::gui
