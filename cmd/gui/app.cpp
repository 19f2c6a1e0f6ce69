// The controller's life: construction and wiring, the page methods, start-up, the
// once-a-second ticker, background tasks and shutdown.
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
      settings_(rt_),
      updates_(rt_),
      access_(rt_, settings_, servers_, updates_),
      boost_(rt_, settings_, servers_, access_, updates_, tray_),
      programs_(rt_),
      window_(rt_, settings_, tray_) {
  rt_.setStateSource([this] { return GetState(); });
}

App::~App() {
  shutdown();  // does nothing the second time
  if (logs_) logs_->OnLine(nullptr);
}

std::vector<MethodInfo> App::BindPage(const Binder::Sink& bind) {
  Binder b(bind, [this] { return GetState(); });
  b.Method("GetState", [this] { return GetState(); });
  b.Method("Logs", [this] { return Logs(); });
  boost_.Bind(b);
  settings_.Bind(b);
  programs_.Bind(b);
  window_.Bind(b);
  access_.Bind(b);
  return b.methods();
}

void App::waitTasks() { rt_.waitTasks(); }

void App::setRelays(std::vector<settings::Server> r, std::vector<settings::Server> a,
                    std::vector<settings::Server> v, std::vector<net::Prefix> nets) {
  servers_.setRelays(std::move(r), std::move(a), std::move(v), std::move(nets));
}

std::vector<logbuf::Entry> App::Logs() {
  return logs_ ? logs_->Entries() : std::vector<logbuf::Entry>{};
}

void App::startup(const core::Context& shellCtx, Host* host) {
  core::Context c = rt_.attach(shellCtx, host);
  env_.refresh();
  programs_.refresh();
  if (logs_) logs_->OnLine([this](const logbuf::Entry& e) { rt_.emit("log", json(e)); });
  const Deps& deps = rt_.deps();
  auto& log = rt_.log();

  settings_.Load();
  log.Info("Vorna Zever запущен", {{"version", kVersion}, {"settings", settings_.path()}});

  tray_.start(host, {[this] { window_.ShowWindow(); }, [this] { trayToggleBoost(); },
                     [this] { window_.QuitApp(); }, [this] { return boost_.status(); },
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
  servers_.setBuiltin(std::move(bs));
  access_.Init();

  rt_.go("cleanup", [this] { updates_.CleanupAfterUpdate(); });
  ticker_ = std::jthread([this, c] { ticker(c); });
  rt_.go("startup", [this, c] {
    if (access_.enabled()) access_.Refresh(c);
    boost_.Reconcile();
    updates_.Check(c);
  });
}

void App::trayToggleBoost() {
  const std::string state = boost_.status().State;
  // The tray thread never waits for a boost to start or stop.
  rt_.go("tray", [this, state] {
    if (state == "active") {
      boost_.Stop();
    } else if (boost_.Start()) {
      window_.ShowWindow();
    }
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
  // Keeps the environment and the running programs that every State is built from a few seconds
  // fresh at most, even when the page never asks for the whole State.
  env_.refresh();
  programs_.refresh();
  boost_.Tick();
  const TickPlan p = tickPlan(i, access_.enabled());
  if (p.views) {
    const procs::NameSet running = programs_.running();
    rt_.emit("games", jsonList(gameViews(running)));
    rt_.emit("apps", jsonList(appViews(settings_.Snapshot(), running)));
  }
  if (p.renewal) rt_.go("renewal", [this] { boost_.RenewTicket(); });
  if (p.activity) rt_.go("activity", [this] { access_.ReportActivity(boost_.activity()); });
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
