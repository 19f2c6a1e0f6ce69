// The controller's life: construction, start-up, the once-a-second ticker, background tasks
// and shutdown.
#include "cmd/gui/app.h"

#include "internal/core/product.h"

namespace vb::gui {

using namespace std::chrono_literals;

const char* const kVersion = product::Version;

// The account refresh started by the ticker gets as long as the one at sign-in.
static constexpr auto kRefreshTimeout = 20s;

TickPlan tickPlan(uint64_t i, bool backend) {
  TickPlan p;
  p.views = i % 3 == 0;
  p.renewal = i % 60 == 30;
  p.activity = i % 5 == 2;
  p.account = backend && i % 600 == 300;
  p.update = i > 0 && i % 10800 == 0;  // every 3 hours
  return p;
}

App::App(core::Logger log, std::shared_ptr<logbuf::Buffer> logs, Deps deps)
    : rt_(std::move(log), std::move(deps)),
      logs_(std::move(logs)),
      env_(rt_.deps(), rt_.clock()),
      updates_(rt_),
      access_(rt_, settings_, servers_, updates_),
      boost_(rt_, settings_, servers_, access_, updates_, tray_) {
  AccountHooks h;
  h.emitState = [this] { emitState(); };
  h.haltAccess = [this](const std::string& reason) { boost_.HaltAccess(reason); };
  h.reconcile = [this] { return boost_.Reconcile(); };
  h.stopBoostingLocked = [this] { boost_.stopBoostingLocked(); };
  h.activityLocked = [this] { return boost_.activityLocked(); };
  h.running = [this] { return runningSet(); };
  h.saveLocked = [this] { return save(); };
  access_.setHooks(std::move(h));
}

App::~App() {
  shutdown();  // does nothing the second time
  if (logs_) logs_->OnLine(nullptr);
}

void App::waitTasks() { rt_.waitTasks(); }

void App::setRelays(std::vector<settings::Server> r, std::vector<settings::Server> a,
                    std::vector<settings::Server> v, std::vector<net::Prefix> nets) {
  std::lock_guard lk(rt_.mu());
  servers_.setRelaysLocked(std::move(r), std::move(a), std::move(v), std::move(nets));
}

void App::startup(const core::Context& shellCtx, Host* host) {
  core::Context c = rt_.attach(shellCtx, host);
  env_.refresh();
  if (logs_) logs_->OnLine([this](const logbuf::Entry& e) { rt_.emit("log", json(e)); });
  const Deps& deps = rt_.deps();
  auto& log = rt_.log();

  // Settings: the usual file, else the fallback beside it, else defaults bound to the fallback.
  auto load = [&deps](const std::string& p) {
    return deps.loadSettingsFile ? deps.loadSettingsFile(p) : settings::Settings::LoadFile(p);
  };
  auto path = deps.settingsPath ? deps.settingsPath() : settings::DefaultPath();
  auto loaded = path ? load(*path) : core::Result<settings::Settings>(core::Fail(path.error()));
  core::Error lerr;
  settings::Settings st;
  if (loaded) {
    st = std::move(*loaded);
  } else {
    lerr = loaded.error();
    log.Error("не удалось прочитать настройки", {{"err", lerr}});
    // Without a known folder the fallback sits in the working directory.
    const std::string fallback = (path ? *path : std::string("settings.json")) + ".new";
    if (auto f = load(fallback)) {
      st = std::move(*f);
    } else {
      // The controller needs a record to go on: defaults, saved to the fallback file.
      log.Error("не удалось прочитать настройки", {{"err", f.error()}});
      st = settings::Settings::New(fallback);
    }
  }
  const std::string settingsPath = st.Path();
  {
    std::lock_guard lk(rt_.mu());
    settings_ = std::move(st);
    settingsLoaded_ = true;
    loadErr_ = lerr;
  }
  log.Info("Vorna Zever запущен", {{"version", kVersion}, {"settings", settingsPath}});

  bool auto_ = false;
  if (deps.executable && deps.autostartInstalled) {
    if (auto exe = deps.executable()) auto_ = deps.autostartInstalled(*exe);
  }
  {
    std::lock_guard lk(rt_.mu());
    autostart_ = auto_;
  }

  tray_.start(host, {[this] { ShowWindow(); }, [this] { trayToggleBoost(); }, [this] { QuitApp(); },
                     [this] {
                       std::lock_guard lk(rt_.mu());
                       return boost_.statusLocked();
                     },
                     [this] {
                       // Hiding the window without an icon would leave the user no way back.
                       rt_.log().Warn("значок в трее не запустился: крестик закрывает программу");
                     }});

  std::vector<settings::Server> bs;
  if (deps.builtinServers) {
    if (auto b = deps.builtinServers()) {
      bs = std::move(*b);
    } else {
      log.Error("встроенный список серверов повреждён", {{"err", b.error()}});
    }
  }
  log.Info("встроенные серверы", {{"count", static_cast<int>(bs.size())}});
  {
    std::lock_guard lk(rt_.mu());
    servers_.setBuiltinLocked(std::move(bs));
  }
  access_.Init();

  rt_.go("cleanup", [this] { updates_.CleanupAfterUpdate(); });
  ticker_ = std::jthread([this, c] { ticker(c); });
  rt_.go("startup", [this, c] {
    if (access_.enabled()) access_.Refresh(c);
    boost_.Reconcile();
    updates_.Check(c);
  });
}

void App::shutdown() {
  rt_.cancel();  // ends the ticker and every background wait
  boost_.Shutdown();
  if (ticker_.joinable()) ticker_.join();
  rt_.waitTasks();
  // The window is gone: later log lines and events have nowhere to go.
  if (logs_) logs_->OnLine(nullptr);
  rt_.detach();
}

void App::ticker(core::Context c) {
  const core::Clock& clock = rt_.clock();
  auto next = clock.Now() + 1s;
  for (uint64_t i = 0;; ++i) {
    if (!clock.SleepUntil(c, next)) return;
    tick(i);
    ticks_.fetch_add(1);
    // Seconds missed by a slow tick are dropped, not run back to back: the next firing is the
    // first whole second after now, and i counts firings.
    next += 1s;
    if (const auto now = clock.Now(); now >= next) next += (now - next) / 1s * 1s + 1s;
  }
}

void App::tick(uint64_t i) {
  // Keeps the environment that commands answer with (they read it under `mu`) a few seconds
  // fresh at most, even when the page never asks for the whole State.
  env_.refresh();
  boost_.Tick();
  const TickPlan p = tickPlan(i, access_.enabled());
  if (p.views) {
    rt_.emit("games", jsonList(gameViews()));
    rt_.emit("apps", jsonList(appViews()));
  }
  if (p.renewal) rt_.go("renewal", [this] { boost_.RenewTicket(); });
  if (p.activity) rt_.go("activity", [this] { access_.ReportActivity(); });
  if (p.account) {
    rt_.go("account", [this] {
      auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), kRefreshTimeout);
      access_.Refresh(c);
      cancel();
    });
  }
  if (p.update) rt_.go("update", [this] { updates_.Check(rt_.ctx()); });
}

}  // namespace vb::gui
