// The controller's life: construction, start-up, the once-a-second ticker, background tasks
// and shutdown.
#include "cmd/gui/app.h"

namespace vb::gui {

using namespace std::chrono_literals;

const char* const kVersion = VB_VERSION;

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
    : log(std::move(log)),
      logs(std::move(logs)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : core::SystemClock()) {}

App::~App() {
  bool open;
  {
    std::lock_guard lk(mu);
    open = !closed_;
  }
  if (open) shutdown();
  if (logs) logs->OnLine(nullptr);
}

core::Context App::baseCtx() {
  std::lock_guard lk(ctxMu_);
  return ctx;
}

int64_t App::nowMs() {
  auto t = deps_.wallNow ? deps_.wallNow() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void App::go(const char* name, std::function<void()> fn) {
  if (deps_.spawn) {
    deps_.spawn(name, std::move(fn));
    return;
  }
  std::list<Task> finished;
  std::lock_guard lk(tasksMu_);
  // Finished tasks are joined as new ones come, so the list stays short over a long run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  // `finished` joins here; those threads have already returned.
}

void App::waitTasks() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(tasksMu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    all.clear();  // joins; a task may have started another meanwhile, hence the loop
  }
}

void App::setRelays(std::vector<settings::Server> r, std::vector<settings::Server> a,
                    std::vector<settings::Server> v, std::vector<net::Prefix> nets) {
  std::lock_guard lk(mu);
  routes = std::move(r);
  appRoutes = std::move(a);
  voiceRoutes = std::move(v);
  if (!nets.empty()) ruNets = std::move(nets);
}

void App::startup(const core::Context& shellCtx, Host* host) {
  core::Context c;
  {
    std::lock_guard lk(ctxMu_);
    auto [child, cancel] = core::Context::WithCancel(shellCtx);
    ctx = child;
    cancel_ = cancel;
    c = child;
  }
  host_.store(host);
  if (logs) logs->OnLine([this](const std::string& line) { emit("log", json(line)); });

  // Settings: the usual file, else the fallback beside it, else defaults bound to the fallback.
  auto load = [this](const std::string& p) {
    return deps_.loadSettingsFile ? deps_.loadSettingsFile(p) : settings::Settings::LoadFile(p);
  };
  auto path = deps_.settingsPath ? deps_.settingsPath() : settings::DefaultPath();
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
    std::lock_guard lk(mu);
    settings = std::move(st);
    settingsLoaded = true;
    loadErr = lerr;
  }
  log.Info("Vorna Zever запущен", {{"version", kVersion}, {"settings", settingsPath}});

  bool auto_ = false;
  if (deps_.executable && deps_.autostartInstalled) {
    if (auto exe = deps_.executable()) auto_ = deps_.autostartInstalled(*exe);
  }
  {
    std::lock_guard lk(mu);
    autostart = auto_;
  }

  startTray();

  std::vector<settings::Server> bs;
  if (deps_.builtinServers) {
    if (auto b = deps_.builtinServers()) {
      bs = std::move(*b);
    } else {
      log.Error("встроенный список серверов повреждён", {{"err", b.error()}});
    }
  }
  log.Info("встроенные серверы", {{"count", static_cast<int>(bs.size())}});
  {
    std::lock_guard lk(mu);
    builtin = std::move(bs);
  }

  initAccount();

  go("cleanup", [this] { cleanupAfterUpdate(); });
  ticker_ = std::jthread([this, c] { ticker(c); });
  go("startup", [this, c] {
    if (acct) refreshAccount(c);
    reconcile();
    checkUpdate(c);
  });
}

void App::shutdown() {
  {
    std::lock_guard lk(ctxMu_);
    if (cancel_) cancel_();  // ends the ticker and every background wait
  }
  SessionPtr a, v, g;
  {
    std::unique_lock op(opMu);
    {
      std::lock_guard lk(mu);
      closed_ = true;
      a = std::exchange(appSession, nullptr);
      v = std::exchange(voiceSession, nullptr);
      g = std::exchange(session, nullptr);
      appSessKey.clear();
      voiceSessKey.clear();
      sessKey.clear();
    }
    stopSession(a);
    stopSession(v);
    stopSession(g);
  }
  if (ticker_.joinable()) ticker_.join();
  waitTasks();
  // The window is gone: later log lines and events have nowhere to go.
  if (logs) logs->OnLine(nullptr);
  host_.store(nullptr);
}

void App::ticker(core::Context c) {
  auto next = clock_.Now();
  for (uint64_t i = 0;; ++i) {
    next += 1s;
    if (!clock_.SleepUntil(c, next)) return;
    tick(i);
    ticks_.fetch_add(1);
  }
}

void App::tick(uint64_t i) {
  SessionPtr g, a, v;
  bool b;
  {
    std::lock_guard lk(mu);
    g = session;
    a = appSession;
    v = voiceSession;
    b = boosting;
  }
  if (a && a->Done()) onAppSessionEnded(a);
  if (v && v->Done()) onVoiceSessionEnded(v);
  if (g && g->Done()) {
    onSessionEnded(g);
  } else if (g && b) {
    emit("stats", json(statsView(g->GetSnapshot())));
  }
  const TickPlan p = tickPlan(i, acct != nullptr);
  if (p.views) {
    emit("games", jsonList(gameViews()));
    emit("apps", jsonList(appViews()));
  }
  if (p.renewal) go("renewal", [this] { refreshTicket(); });
  if (p.activity) go("activity", [this] { reportActivity(); });
  if (p.account) {
    go("account", [this] {
      auto [c, cancel] = core::Context::WithTimeout(baseCtx(), kRefreshTimeout);
      refreshAccount(c);
      cancel();
    });
  }
  if (p.update) go("update", [this] { checkUpdate(baseCtx()); });
}

}  // namespace vb::gui
