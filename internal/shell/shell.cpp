/*
 * Runs the desktop program around its page: Run takes the lock, starts the bridge, opens the
 * window or goes headless, blocks in the event loop until a quit, then takes the parts down again.
 * The window, tray and notifier belong to the thread inside Run, so public methods that touch them
 * go through UiLoop, with Do when no answer is needed and Call when one is. Page calls, signals
 * and second launches reach that thread the same way. An ordinary quit asks beforeClose first; a
 * signal does not.
 */
#include "internal/shell/shell.h"

#include "internal/shell/native.h"
#include "internal/shell/ui_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <iostream>
#include <thread>

namespace vb::shell {

namespace {

// Watches SIGINT and SIGTERM on a thread of its own (through Asio's self-pipe, so it works
// whatever signal masks other threads have set) and calls f for each.
class SignalWatch {
 public:
  // The first wait is armed before the thread starts, because run() returns at once when the
  // context has no work.
  explicit SignalWatch(std::function<void()> f) : f_(std::move(f)) {
    Arm();
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  // The thread may be using the signal set, so the cancel is posted to it instead of being made
  // here. The pending wait then completes with an error and does not re-arm, run() has nothing
  // left to do, and the join can finish. Clearing the set gives both signals back their earlier
  // handling.
  ~SignalWatch() {
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ec;
      set_.cancel(ec);
      set_.clear(ec);
    });
    thread_.join();
  }

 private:
  void Arm() {
    set_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      f_();
      // Keep watching: a second Ctrl+C must not kill the process halfway through its
      // clean-up (diversion rules would stay behind).
      Arm();
    });
  }

  std::function<void()> f_;
  boost::asio::io_context ioc_{1};
  boost::asio::signal_set set_{ioc_, SIGINT, SIGTERM};
  std::jthread thread_;
};

// kNoWindow answers when the Headless option is set, before the loop is asked. kWindowGone covers
// the rest: the window pointer is null on the window thread, or Call brought back no result.
const char* kNoWindow = "окна нет: программа запущена без окна";
const char* kWindowGone = "окно уже закрыто";

}  // namespace

// State shared by the public methods, the hooks and the lambdas sent to the loop. It lives on the
// heap, so those lambdas can hold a plain pointer to it.
struct ShellImpl {
  // bridge is built from the members opts and log, not from the moved-from parameters, so both
  // must stay declared before it.
  ShellImpl(Options o, core::Logger l)
      : opts(std::move(o)), log(std::move(l)), bridge(opts.Bridge, log) {}

  // Window thread.
  void QuitNow(bool force) {
    if (!force && beforeClose && beforeClose(ctx)) return;
    if (window) {
      window->StopLoop();
    } else {
      loop->StopHeadless();
    }
  }

  Options opts;
  core::Logger log;
  Bridge bridge;
  // Shared because Run also hands it to the window's waker.
  std::shared_ptr<UiLoop> loop = std::make_shared<UiLoop>();

  Hook startup, pageLoaded, shutdown;
  CloseHook beforeClose;
  std::function<void()> secondInstance;
  NotificationHandler onNotification;

  std::atomic<bool> ran{false};
  // Atomic because Run writes it while URL() may read it from another thread.
  std::atomic<bool> bridgeUp{false};
  // Tells other threads whether there is a window, since they must not read the window pointer
  // itself.
  std::atomic<bool> hasWindow{false};
  core::Context ctx;  // set before the loop starts; read on the window thread

  // Window thread only.
  std::unique_ptr<NativeWindow> window;
  std::unique_ptr<NativeTray> tray;
  std::unique_ptr<NativeNotifier> notifier;
};

// Binds the page's own window buttons. Each handler passes the request on and replies with null
// whether or not a window exists, so the same page works headless.
Shell::Shell(Options opts, core::Logger log)
    : impl_(std::make_unique<ShellImpl>(std::move(opts), std::move(log))) {
  impl_->bridge.Bind("WindowMinimise", [this](const nlohmann::json&) {
    Minimize();
    return Reply::Ok(nullptr);
  });
  impl_->bridge.Bind("WindowToggleMaximise", [this](const nlohmann::json&) {
    ToggleMaximize();
    return Reply::Ok(nullptr);
  });
  impl_->bridge.Bind("WindowStartDrag", [this](const nlohmann::json&) {
    StartDrag();
    return Reply::Ok(nullptr);
  });
}

Shell::~Shell() {
  // Run has closed everything it opened; a Shell that never ran has only its bridge.
  impl_->bridge.Close();
}

void Shell::Bind(std::string name, Handler h) { impl_->bridge.Bind(std::move(name), std::move(h)); }
void Shell::OnStartup(Hook h) { impl_->startup = std::move(h); }
void Shell::OnPageLoaded(Hook h) { impl_->pageLoaded = std::move(h); }
void Shell::OnBeforeClose(CloseHook h) { impl_->beforeClose = std::move(h); }
void Shell::OnShutdown(Hook h) { impl_->shutdown = std::move(h); }
void Shell::OnSecondInstance(std::function<void()> f) { impl_->secondInstance = std::move(f); }
void Shell::OnNotificationActivated(NotificationHandler f) { impl_->onNotification = std::move(f); }

core::Error Shell::Run() {
  auto& s = *impl_;
  // The exchange lets one caller through even if two threads call Run together. The flag is not
  // reset, so a Run that failed cannot be retried on the same Shell.
  if (s.ran.exchange(true)) return core::Errorf("оболочка уже запускалась");

  // 1. One copy per user.
  std::unique_ptr<SingleInstance> lock;
  if (!s.opts.SingleInstanceID.empty()) {
    auto l = SingleInstance::Acquire(
        s.opts.SingleInstanceID,
        [&s, this] {
          // Posted to the loop, so that secondInstance runs on the window thread like the other
          // hooks.
          s.loop->Post([&s, this] {
            if (s.secondInstance) {
              s.secondInstance();
            } else {
              Show();
            }
          });
        },
        s.opts.RuntimeDir);
    if (!l) {
      if (l.error().is(ErrAlreadyRunning)) {
        s.log.Info("программа уже запущена — показываю её окно");
        // Leaves before the bridge listens, so a second copy prints no address and calls no hook.
        return l.error();
      }
      // Better two copies than none: the lock is a convenience, not a guard.
      s.log.Warn("не удалось проверить, запущена ли программа", {{"err", l.error()}});
    } else {
      lock = std::move(*l);
    }
  }

  // 2. The page server.
  if (auto err = s.bridge.Listen()) return err;
  s.bridgeUp = true;

  // 3. The window.
  if (!s.opts.Headless) {
    WindowEvents ev;
    ev.pageLoaded = [&s] {
      if (s.pageLoaded) s.pageLoaded(s.ctx);
    };
    ev.closeRequested = [&s] { s.QuitNow(false); };
    ev.openExternal = [&s](const std::string& url) {
      if (auto err = shell::OpenURL(url)) s.log.Warn("ссылка не открылась", {{"err", err}});
    };
    auto w = NativeWindow::Open(s.opts, s.bridge.Origin(), std::move(ev), s.log);
    if (!w) {
      // No hook has run yet, so closing the bridge is enough; the lock is released when its local
      // variable goes out of scope.
      s.bridge.Close();
      s.bridgeUp = false;
      return w.error();
    }
    s.window = std::move(*w);
    s.hasWindow = true;
  }

  std::unique_ptr<SignalWatch> signals;
  if (s.opts.HandleSignals) {
    signals = std::make_unique<SignalWatch>([&s] {
      s.log.Info("получен сигнал завершения");
      // The callback runs on SignalWatch's thread, so the quit is posted. True skips beforeClose,
      // which could otherwise refuse.
      s.loop->Post([&s] { s.QuitNow(true); });
    });
  }

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Set before Begin, because work run by the loop, such as QuitNow, reads it.
  s.ctx = ctx;
  s.loop->Begin(s.window ? NativeWindow::Waker(s.loop) : nullptr);
  // Runs before the page is loaded or its address printed, so the controller is ready for the
  // page's first call. A Quit made in here waits until the loop runs.
  if (s.startup) s.startup(s.ctx);
  if (s.window) {
    s.window->Load(s.bridge.URL());
    s.window->Show();
    s.window->RunLoop();
  } else {
    std::ostream& out = s.opts.URLOut ? *s.opts.URLOut : std::cout;
    out << s.bridge.URL() << std::endl;
    s.loop->RunHeadless();
  }

  // 4. Wind down: no more window work, then the controller's shutdown, then our own parts.
  s.loop->End();
  s.hasWindow = false;
  // Cancelled before the shutdown hook, which therefore gets a context that is already done; work
  // tied to the context can wind up while the hook waits for it.
  cancel();
  if (s.shutdown) s.shutdown(s.ctx);
  // Destroyed here and not left to ~Shell, which may run on a different thread from the one these
  // objects belong to.
  s.notifier.reset();
  s.tray.reset();
  s.window.reset();
  s.bridge.Close();
  s.bridgeUp = false;
  // Signals stay watched up to this point, so a Ctrl+C during the shutdown hook does not end the
  // process by default action.
  signals.reset();
  // Released last, so a new copy cannot take the lock while this one still has its bridge or
  // window open.
  lock.reset();
  return {};
}

void Shell::Quit() {
  impl_->loop->Post([s = impl_.get()] { s->QuitNow(false); });
}

void Shell::Emit(std::string_view event, const nlohmann::ordered_json& data) {
  impl_->bridge.Emit(event, data);
}

// Empty before the bridge listens and again after Run has closed it.
std::string Shell::URL() const { return impl_->bridgeUp ? impl_->bridge.URL() : ""; }
bool Shell::Headless() const { return impl_->opts.Headless; }
bool Shell::HasWindow() const { return impl_->hasWindow.load(); }

// The window pointer is tested inside the lambda, on the window thread, because it is null when
// headless and after Run resets it. The methods below follow the same pattern.
void Shell::Show() {
  impl_->loop->Do([s = impl_.get()] {
    if (s->window) s->window->Show();
  });
}
void Shell::Hide() {
  impl_->loop->Do([s = impl_.get()] {
    if (s->window) s->window->Hide();
  });
}
void Shell::Minimize() {
  impl_->loop->Do([s = impl_.get()] {
    if (s->window) s->window->Minimize();
  });
}
void Shell::StartDrag() {
  impl_->loop->Do([s = impl_.get()] {
    if (s->window) s->window->StartDrag();
  });
}
void Shell::ToggleMaximize() {
  impl_->loop->Do([s = impl_.get()] {
    if (s->window) s->window->ToggleMaximize();
  });
}
void Shell::SetSize(int width, int height) {
  impl_->loop->Do([s = impl_.get(), width, height] {
    if (s->window) s->window->SetSize(width, height);
  });
}
void Shell::Center() {
  impl_->loop->Do([s = impl_.get()] {
    if (s->window) s->window->Center();
  });
}

core::Result<std::pair<int, int>> Shell::Size() {
  if (impl_->opts.Headless) return core::Fail(core::Errorf("{}", kNoWindow));
  // Two results are nested: the outer one is empty when the loop did not run the lambda, the inner
  // one carries the window's own answer or error.
  auto r = impl_->loop->Call<core::Result<std::pair<int, int>>>(
      [s = impl_.get()]() -> core::Result<std::pair<int, int>> {
        if (!s->window) return core::Fail(core::Errorf("{}", kWindowGone));
        return s->window->Size();
      });
  if (!r) return core::Fail(core::Errorf("{}", kWindowGone));
  return *r;
}

core::Result<std::vector<Screen>> Shell::Screens() {
  if (impl_->opts.Headless) return core::Fail(core::Errorf("{}", kNoWindow));
  auto r = impl_->loop->Call<core::Result<std::vector<Screen>>>(
      [s = impl_.get()]() -> core::Result<std::vector<Screen>> {
        if (!s->window) return core::Fail(core::Errorf("{}", kWindowGone));
        auto v = s->window->Screens();
        // An empty list counts as a failure, so a caller that gets a value has at least one
        // screen.
        if (v.empty()) return core::Fail(core::Errorf("не удалось получить список экранов"));
        return v;
      });
  if (!r) return core::Fail(core::Errorf("{}", kWindowGone));
  return *r;
}

core::Error Shell::OpenURL(std::string_view url) { return shell::OpenURL(url); }

core::Error Shell::StartTray(std::vector<uint8_t> iconPNG, std::string tooltip,
                             std::vector<TrayMenuItem> items) {
  if (impl_->opts.Headless) return core::Errorf("значок в трее недоступен: {}", kNoWindow);
  auto r = impl_->loop->Call<core::Error>([s = impl_.get(), icon = std::move(iconPNG),
                                           tooltip = std::move(tooltip),
                                           items = std::move(items)]() mutable -> core::Error {
    if (!s->window) return core::Errorf("значок в трее недоступен: {}", kWindowGone);
    // A second icon is refused rather than swapped in; RemoveTray has to come first.
    if (s->tray) return core::Errorf("значок в трее уже есть");
    auto t = NativeTray::Open(icon, tooltip, std::move(items), s->log);
    if (!t) return t.error();
    s->tray = std::move(*t);
    return {};
  });
  if (!r) return core::Errorf("значок в трее недоступен: {}", kWindowGone);
  return *r;
}

void Shell::SetTrayTooltip(std::string tooltip) {
  impl_->loop->Do([s = impl_.get(), t = std::move(tooltip)] {
    if (s->tray) s->tray->SetTooltip(t);
  });
}

void Shell::SetTrayItems(std::vector<TrayMenuItem> items) {
  impl_->loop->Do([s = impl_.get(), items = std::move(items)]() mutable {
    if (s->tray) s->tray->SetItems(std::move(items));
  });
}

void Shell::UpdateTrayItem(const std::string& id, std::string label, bool enabled,
                           std::string tooltip) {
  impl_->loop->Do(
      [s = impl_.get(), id, label = std::move(label), enabled, tooltip = std::move(tooltip)] {
        if (s->tray) s->tray->UpdateItem(id, label, enabled, tooltip);
      });
}

std::string Shell::TrayIconFile() {
  auto r = impl_->loop->Call<std::string>(
      [s = impl_.get()] { return s->tray ? s->tray->IconFile() : std::string(); });
  return r ? *r : std::string();
}

void Shell::RemoveTray() {
  impl_->loop->Do([s = impl_.get()] { s->tray.reset(); });
}

core::Error Shell::Notify(Notification n) {
  if (impl_->opts.Headless) return core::Errorf("уведомления недоступны: {}", kNoWindow);
  auto r = impl_->loop->Call<core::Error>([s = impl_.get(), n = std::move(n)]() -> core::Error {
    if (!s->window) return core::Errorf("уведомления недоступны: {}", kWindowGone);
    // The notifier is opened on the first notification. If Open fails, the pointer stays null and
    // the next Notify tries again.
    if (!s->notifier) {
      auto nn = NativeNotifier::Open(
          s->opts.Title.empty() ? "VornaBoost" : s->opts.Title,
          [s](const std::string& id, const std::map<std::string, std::string>& data) {
            // Looked up at the time of the click through s, not copied when the notifier is
            // opened.
            if (s->onNotification) s->onNotification(id, data);
          },
          s->log);
      if (!nn) return nn.error();
      s->notifier = std::move(*nn);
    }
    return s->notifier->Send(n);
  });
  if (!r) return core::Errorf("уведомления недоступны: {}", kWindowGone);
  return *r;
}

}  // namespace vb::shell
