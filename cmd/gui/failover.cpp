/*
 * Runs one failover per session slot and turns its decisions into state the controller reads back:
 * a chosen node or a direct flag. The failover's hooks store that state under the shared mutex,
 * release it, then call the reconcile action, which applies it. A session start goes through arm
 * and then running, with one number tying its stranding reports to that session. Stopping a slot
 * clears both overrides, so its next start falls back to the group's own pick.
 */
#include "cmd/gui/failover.h"

#include <thread>

namespace vb::gui {

using namespace std::chrono_literals;

namespace {

// A probe pings every 200 ms and waits this long for a first answer beyond the hold.
constexpr auto kProbePing = 200ms;
constexpr auto kProbeLimit = 1500ms;
constexpr auto kProbePoll = 20ms;

const char* whatOf(SlotKind k) {
  switch (k) {
    case SlotKind::Browser:
      return "браузеры";
    case SlotKind::Voice:
      return "Discord";
    default:
      return "игра";
  }
}

}  // namespace

// Matches on name, exit and forwarders because the picked copy carries the group's ID, which would
// match no particular node. If two nodes agree on all three, the first one is returned.
settings::Server nodeOf(const settings::Server& group, const settings::Server& picked) {
  for (const auto& n : group.Nodes) {
    if (n.Name == picked.Name && n.Exit == picked.Exit && n.Forwarders == picked.Forwarders) {
      return n;
    }
  }
  // A pick that matches nothing still yields a node of the group, the first one.
  return group.Nodes.empty() ? group : group.Nodes.front();
}

FailoverHook::FailoverHook(Runtime& rt, std::mutex& mu, Actions actions)
    : rt_(rt), mu_(mu), actions_(std::move(actions)) {
  for (SlotKind k : {SlotKind::Game, SlotKind::Browser, SlotKind::Voice}) make(k);
}

FailoverHook::~FailoverHook() { Close(); }

// The hooks capture this and read slots_, so the failovers have to be closed before the object
// goes away; the destructor does that.
void FailoverHook::make(SlotKind k) {
  booster::FailoverConfig cfg;
  cfg.Clock = &rt_.clock();
  cfg.Logger = rt_.log();
  cfg.What = whatOf(k);
  booster::FailoverHooks h;
  h.Probe = [this](const core::Context& ctx, const settings::Server& n, core::Duration hold) {
    return probe(ctx, n, hold);
  };
  h.Use = [this, k](const settings::Server& n, bool) { return use(k, n); };
  h.Direct = [this, k] { direct(k); };
  h.Changed = [this, k](booster::FailoverState) {
    if (actions_.changed) actions_.changed(k);
  };
  at(k).f = std::make_unique<booster::Failover>(std::move(cfg), std::move(h));
}

void FailoverHook::configureLocked(const settings::Settings& s) {
  mode_ = s.Failover;
  deadAfter_ = s.DeadAfter;
  for (auto& sl : slots_) sl.f->SetMode(mode_);
}

// Direct outranks a chosen node: direct() leaves the node stored, so a slot holding both yields
// "|direct", and "|node=" returns only after use() clears the flag.
std::string FailoverHook::keySuffixLocked(SlotKind k) const {
  const slot& s = at(k);
  if (s.direct) return "|direct";
  if (s.node) return "|node=" + s.node->ID;
  return "";
}

bool FailoverHook::directLocked(SlotKind k) const { return at(k).direct; }

// The override is returned as a plain single server: it takes the group's ID and loses its Nodes
// list. running() later recovers the node's own ID through nodeOf.
settings::Server FailoverHook::nodeLocked(SlotKind k, const settings::Server& group) const {
  const slot& s = at(k);
  if (!s.node) return group.PickNode();
  settings::Server n = *s.node;
  n.ID = group.ID;
  n.Nodes.clear();
  return n;
}

// Takes mu_ itself, so the caller must not hold it. The report callback keeps a raw pointer to the
// slot's failover, which the constructor creates once and nothing here replaces, so it stays valid
// as long as this hook exists.
uint64_t FailoverHook::arm(SlotKind k, booster::StartConfig& cfg) {
  booster::Failover* f = at(k).f.get();
  const uint64_t gen = f->Prepare();
  {
    std::lock_guard lk(mu_);
    cfg.DeadAfter = deadAfter_;
  }
  cfg.OnStranded = [f, gen](bool stranded, core::Duration lasted) {
    if (stranded) {
      f->Stranded(gen);
    } else {
      f->Recovered(gen, lasted);
    }
  };
  return gen;
}

void FailoverHook::running(SlotKind k, uint64_t gen, const settings::Server& group,
                           const settings::Server& node) {
  at(k).f->Running(gen, group, nodeOf(group, node).ID);
}

void FailoverHook::stopLocked(SlotKind k) {
  slot& s = at(k);
  s.f->Stop();
  s.node.reset();
  s.direct = false;
}

void FailoverHook::Close() {
  for (auto& s : slots_) {
    if (s.f) s.f->Close();
  }
}

// The flag is checked first so that the status agrees with directLocked, whatever the failover
// itself reports.
booster::FailoverState FailoverHook::stateLocked(SlotKind k) const {
  if (at(k).direct) return booster::FailoverState::Direct;
  return at(k).f->State();
}

std::pair<std::string, std::string> FailoverHook::describeLocked() const {
  switch (stateLocked(SlotKind::Game)) {
    case booster::FailoverState::Stranded:
      switch (mode_) {
        case settings::FailoverMode::Off:
          return {"stranded",
                  "Сервер Vorna не отвечает. Автопереключение выключено в настройках — ждём, "
                  "когда сервер ответит."};
        case settings::FailoverMode::Direct:
          return {"stranded", "Сервер Vorna не отвечает. Переводим игру на прямое подключение…"};
        default:
          return {"stranded",
                  "Сервер Vorna не отвечает. Ищем другой сервер группы, а если его нет — "
                  "пустим игру напрямую…"};
      }
    case booster::FailoverState::Direct:
      return {"direct",
              "Сервер Vorna не отвечает — игра идёт напрямую, без ускорения. Ускорение вернётся "
              "само, как только сервер ответит."};
    default:
      return {"", ""};
  }
}

// True once some path has been seen alive at each poll for the whole hold. With a 2 s hold, alive
// at 1.0 s, lost at 2.5 s and alive again at 2.6 s, the count restarts and success comes at about
// 4.6 s. A zero hold succeeds on the first live poll.
bool FailoverHook::probe(const core::Context& ctx, const settings::Server& node,
                         core::Duration hold) {
  if (!rt_.deps().probe) return false;
  auto creds = actions_.credentials ? actions_.credentials() : protocol::Credentials{};
  if (!creds) return false;
  ProbeConfig cfg;
  cfg.Credentials = *creds;
  // The credentials come from the shared action, but the key must be that of the node being
  // probed.
  cfg.Credentials.PSK = node.PSK;
  cfg.Paths = node.Paths();
  cfg.PingInterval = kProbePing;
  cfg.Logger = rt_.log();
  auto client = rt_.deps().probe(std::move(cfg));
  if (!client) return false;
  auto [pctx, cancel] = core::Context::WithCancel(ctx);
  bool ok = false;
  {
    // The thread borrows the client, so it is joined at the end of this block, before the client
    // is destroyed. Run ends only through its context, so cancel() has to come before that join or
    // it would wait forever.
    std::jthread run([&c = **client, pctx = pctx] { c.Run(pctx); });
    // The wait for a first answer is real time (pongs come over the network); the hold is
    // measured on the controller's clock, so tests can pass it without waiting.
    const auto start = std::chrono::steady_clock::now();
    bool live = false;
    core::TimePoint liveSince{};
    while (!pctx.Done()) {
      bool alive = false;
      for (const auto& p : (*client)->Stats()) alive = alive || p.Alive;
      const core::TimePoint now = rt_.clock().Now();
      if (alive && !live) liveSince = now;
      live = alive;
      if (live && now - liveSince >= hold) {
        ok = true;
        break;
      }
      // The deadline applies only while no path is alive: with a 2 s hold it falls at 3.5 s, and a
      // path that is up by then may still finish its hold.
      if (!live && std::chrono::steady_clock::now() - start >= kProbeLimit + hold) break;
      pctx.Wait(kProbePoll);
    }
    cancel();
  }  // joined: the client has stopped before it is destroyed
  rt_.log().Info("проверка сервера группы", {{"server", node.Name}, {"answers", ok}});
  return ok;
}

// The node is stored before reconciling so the new plan sees it, and the lock is dropped first
// because reconcile takes it too.
core::Error FailoverHook::use(SlotKind k, const settings::Server& node) {
  {
    std::lock_guard lk(mu_);
    slot& s = at(k);
    s.node = node;
    s.direct = false;
  }
  return actions_.reconcile ? actions_.reconcile() : core::Error();
}

void FailoverHook::direct(SlotKind k) {
  {
    std::lock_guard lk(mu_);
    at(k).direct = true;
  }
  // This hook returns nothing, so a reconcile error is dropped here; the status change is still
  // announced.
  if (actions_.reconcile) (void)actions_.reconcile();
  if (actions_.changed) actions_.changed(k);
}

}  // namespace vb::gui
