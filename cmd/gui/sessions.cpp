// The browser and voice sessions: boost sessions of their own for heavy applications and the
// voice application, each to a relay from the backend's separate lists.
#include "cmd/gui/app.h"

namespace vb::gui {

using namespace std::chrono_literals;

static constexpr auto kTicketTimeout = 20s;
static constexpr int16_t kBrowserPriority = -2;
static constexpr int16_t kVoicePriority = -1;

namespace {

// The first relay that is not offline; if all are, the first; none for an empty list.
std::optional<settings::Server> pickRelay(const std::vector<settings::Server>& list) {
  for (const auto& r : list) {
    if (!r.Offline) return r;
  }
  if (list.empty()) return std::nullopt;
  return list.front();
}

}  // namespace

core::Error App::reconcileApps(const std::vector<std::string>& list, bool updateRequired) {
  std::unique_lock lk(mu);
  const auto relay = pickRelay(appRoutes);
  SessionPtr cur = appSession;
  const std::string curKey = appSessKey;
  const bool backend = acct != nullptr;
  lk.unlock();

  if (cur && (list.empty() || !relay || curKey != relay->ID)) {
    stopSession(cur);
    lk.lock();
    if (appSession == cur) {
      appSession = nullptr;
      appSessKey.clear();
    }
    lk.unlock();
    cur = nullptr;
  }
  if (list.empty()) return {};
  if (updateRequired) return ErrUpdateRequired;
  if (!relay) return core::Error::New("Сервер для браузеров пока недоступен — попробуйте позже.");

  booster::Targets targets;
  targets.Apps = list;
  if (cur) return cur->SetTargets(targets);

  auto started = startRelaySession(*relay, targets, backend, kBrowserPriority, dnsResolver(),
                                   "сервер для браузеров");
  if (!started) return started.error();
  lk.lock();
  appSession = *started;
  appSessKey = relay->ID;
  return {};
}

// Browser and voice sessions start alike: a ticket when accounts are on, the least-loaded node
// of their relay group, mode "best", their own priority (and, for browsers, DNS via the exit).
core::Result<App::SessionPtr> App::startRelaySession(const settings::Server& relay,
                                                     const booster::Targets& targets, bool backend,
                                                     int16_t priority, net::AddrPort dns,
                                                     std::string_view what) {
  protocol::Credentials creds;
  if (backend) {
    auto [tctx, cancel] = core::Context::WithTimeout(baseCtx(), kTicketTimeout);
    auto t = ticket(tctx, false);
    cancel();
    if (!t) return core::Fail(t.error());
    creds = *t;
  }
  const settings::Server node = relay.PickNode();
  log.Info(what, {{"group", relay.Name}, {"node", node.Name}});
  booster::StartConfig cfg;
  cfg.PSK = node.PSK;
  cfg.Credentials = creds;
  cfg.Mode = tunnel::ModeBest;
  cfg.Paths = node.Paths();
  cfg.Targets = targets;
  cfg.Logger = log;
  cfg.Priority = priority;
  cfg.DNS = dns;
  return deps_.start(std::move(cfg));
}

core::Error App::reconcileVoice(const std::vector<std::string>& list, bool updateRequired) {
  std::unique_lock lk(mu);
  const auto relay = pickRelay(voiceRoutes);
  SessionPtr cur = voiceSession;
  const std::string curKey = voiceSessKey;
  const bool backend = acct != nullptr;
  lk.unlock();

  if (cur && (list.empty() || !relay || curKey != relay->ID)) {
    stopSession(cur);
    lk.lock();
    if (voiceSession == cur) {
      voiceSession = nullptr;
      voiceSessKey.clear();
    }
    lk.unlock();
    cur = nullptr;
  }
  // A missing voice relay is not an error: the voice application then rides with the game.
  if (!relay || list.empty()) return {};
  if (updateRequired) return ErrUpdateRequired;

  booster::Targets targets;
  targets.Apps = list;
  if (cur) return cur->SetTargets(targets);

  auto started = startRelaySession(*relay, targets, backend, kVoicePriority, net::AddrPort(),
                                   "сервер для Discord");
  if (!started) return started.error();
  lk.lock();
  voiceSession = *started;
  voiceSessKey = relay->ID;
  return {};
}

void App::onAppSessionEnded(const SessionPtr& x) {
  std::unique_lock lk(mu);
  if (!x || appSession != x) return;
  appSession = nullptr;
  appSessKey.clear();
  if (auto err = x->Err()) {
    apps.Error = err.text();
    log.Error("туннель браузеров остановлен", {{"err", err}});
  }
  apps.Active = session != nullptr && !appsHeavyEnabledLocked();
  lk.unlock();
  emitApps();
}

void App::onVoiceSessionEnded(const SessionPtr& x) {
  std::unique_lock lk(mu);
  if (!x || voiceSession != x) return;
  voiceSession = nullptr;
  voiceSessKey.clear();
  if (auto err = x->Err()) {
    apps.Error = err.text();
    log.Error("туннель Discord остановлен", {{"err", err}});
  }
  apps.Active = false;
  lk.unlock();
  emitApps();
}

bool App::appsHeavyEnabledLocked() { return !classifyLocked().browser.empty(); }

}  // namespace vb::gui
