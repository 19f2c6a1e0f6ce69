// The browser and voice sessions: boost sessions of their own for heavy applications and the
// voice application, each to a relay from the backend's separate lists.
#include "cmd/gui/boost.h"

namespace vb::gui {

static constexpr int16_t kBrowserPriority = -2;
static constexpr int16_t kVoicePriority = -1;

SlotPlan BoostControl::browserPlanLocked(const ServerLists& lists,
                                         const std::vector<std::string>& list,
                                         bool updateRequired) {
  const settings::Server* relay = chooseRelay(lists.appRoutes);
  SlotPlan p;
  p.Wanted = !list.empty();
  p.Key = relay ? relay->ID + failover_.keySuffixLocked(SlotKind::Browser) : std::string();
  if (failover_.directLocked(SlotKind::Browser)) p.Wanted = false;
  if (updateRequired) {
    p.Refuse = ErrUpdateRequired;
  } else if (!relay) {
    p.Refuse = core::Error::New("Сервер для браузеров пока недоступен — попробуйте позже.");
  }
  p.Targets.Apps = list;
  if (relay) {
    p.Start = [this, r = *relay, n = failover_.nodeLocked(SlotKind::Browser, *relay),
               t = p.Targets] {
      return startRelaySession(SlotKind::Browser, r, n, t, kBrowserPriority, dnsResolver(),
                               "сервер для браузеров");
    };
  }
  return p;
}

SlotPlan BoostControl::voicePlanLocked(const ServerLists& lists,
                                       const std::vector<std::string>& list, bool updateRequired) {
  const settings::Server* relay = chooseRelay(lists.voiceRoutes);
  SlotPlan p;
  // A missing voice relay is not an error: the voice application then rides with the game.
  p.Wanted = relay && !list.empty() && !failover_.directLocked(SlotKind::Voice);
  if (!p.Wanted) return p;
  p.Key = relay->ID + failover_.keySuffixLocked(SlotKind::Voice);
  if (updateRequired) p.Refuse = ErrUpdateRequired;
  p.Targets.Apps = list;
  p.Start = [this, r = *relay, n = failover_.nodeLocked(SlotKind::Voice, *relay), t = p.Targets] {
    return startRelaySession(SlotKind::Voice, r, n, t, kVoicePriority, net::AddrPort(),
                             "сервер для Discord");
  };
  return p;
}

// Browser and voice sessions start alike: a ticket when accounts are on, the least-loaded node
// of their relay group, mode "best", their own priority (and, for browsers, DNS via the exit).
core::Result<SessionPtr> BoostControl::startRelaySession(
    SlotKind kind, const settings::Server& relay, const settings::Server& node,
    const booster::Targets& targets, int16_t priority, net::AddrPort dns, std::string_view what) {
  auto creds = credentials();
  if (!creds) return core::Fail(creds.error());
  rt_.log().Info(what, {{"group", relay.Name}, {"node", node.Name}});
  booster::StartConfig cfg;
  cfg.Credentials = *creds;
  cfg.Credentials.PSK = node.PSK;
  cfg.Mode = tunnel::ModeBest;
  cfg.Paths = node.Paths();
  cfg.Targets = targets;
  cfg.Logger = rt_.log();
  cfg.Priority = priority;
  cfg.DNS = dns;
  const uint64_t gen = failover_.arm(kind, cfg);
  auto started = rt_.deps().start(std::move(cfg));
  if (started) failover_.running(kind, gen, relay, node);
  return started;
}

void BoostControl::onAppSessionEnded(const SessionPtr& x) {
  std::unique_lock lk(mu_);
  if (!browser_.releaseLocked(x)) return;
  failover_.stopLocked(SlotKind::Browser);
  if (auto err = x->Err()) {
    apps_.Error = err.text();
    rt_.log().Error("туннель браузеров остановлен", {{"err", err}});
  }
  apps_.Active = game_.currentLocked() != nullptr && classify(settings_.Snapshot()).browser.empty();
  lk.unlock();
  emitApps();
}

void BoostControl::onVoiceSessionEnded(const SessionPtr& x) {
  std::unique_lock lk(mu_);
  if (!voice_.releaseLocked(x)) return;
  failover_.stopLocked(SlotKind::Voice);
  if (auto err = x->Err()) {
    apps_.Error = err.text();
    rt_.log().Error("туннель Discord остановлен", {{"err", err}});
  }
  apps_.Active = false;
  lk.unlock();
  emitApps();
}

}  // namespace vb::gui
