/*
 * Turns the wish to boost a game into running game, browser and voice sessions, and reports the
 * result to the page and the tray. Start and Stop change `boosting_` and the status, then leave
 * the sessions to Reconcile, which builds a plan per slot from the settings, the relay lists and
 * `boosting_` and hands it to that slot. HaltAccess and Shutdown skip the plans: they take the
 * sessions out of the slots and stop them. `opMu` is taken before `mu_`, and `mu_` is released
 * around slow work, so code that locks it again must look at `boosting_` afresh.
 */
#include "cmd/gui/boost.h"

#include <fmt/format.h>

namespace vb::gui {

using namespace std::chrono_literals;

const core::Error ErrNotIdle = core::Error::New("сначала остановите ускорение");
const core::Error ErrUpdateRequired =
    core::Error::New("Эта версия устарела — обновите приложение, чтобы продолжить.");
const core::Error ErrClosing = core::Error::New("программа закрывается");

// Timeouts of the backend steps a reconcile waits for.
static constexpr auto kTicketTimeout = 20s;
// How long the server test lets its paths ping, and how often they ping meanwhile.
static constexpr auto kProbeFor = 1500ms;
static constexpr auto kProbePing = 250ms;

// The names of a comma-separated build-time list, trimmed, empty ones skipped.
static std::vector<std::string> parseList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets a trailing comma through: for "a," the second round starts at 2, the size of the
  // text, where substr still yields an empty item instead of throwing, and the loop then ends at
  // the break.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// failover_ is given `mu_` itself, so its state changes under the same lock as `boosting_` and the
// status, and its Locked methods can be called in the middle of an update here.
BoostControl::BoostControl(Runtime& rt, SettingsStore& settings, Servers& servers,
                           AccountAccess& access, Updates& updates, TrayPresenter& tray)
    : rt_(rt),
      settings_(settings),
      servers_(servers),
      access_(access),
      updates_(updates),
      tray_(tray),
      failover_(rt, mu_,
                {[this] { return Reconcile(); }, [this](SlotKind k) { failoverChanged(k); },
                 [this] { return credentials(); }}) {
  // Subscribed in the body, once failover_ and the slots are built, because an event leads into
  // Reconcile or HaltAccess, which use them.
  access_.Subscribe([this](AccountEvent e) { onAccount(e); });
}

void BoostControl::onAccount(AccountEvent e) {
  switch (e) {
    case AccountEvent::SignedIn:
      // A boost that waited for access can start now.
      rt_.go("reconcile", [this] { (void)Reconcile(); });
      break;
    case AccountEvent::LoginLost:
      HaltAccess(kLoginLostReason);
      break;
    case AccountEvent::SigningOut:
      // Sign-out is handled in two steps: this one clears `boosting_` without touching a session,
      // so the Reconcile for SignedOut already plans without the game.
      stopBoosting();
      break;
    case AccountEvent::SignedOut:
      (void)Reconcile();  // stops the sessions
      break;
  }
}

std::optional<games::Game> visibleGame(const std::string& id) {
  if (const games::Game* g = games::Find(id)) return *g;
  return std::nullopt;
}

// Both checks are needed. Stop clears `boosting_` at once but leaves the state at "stopping" until
// its reconcile is through; the flag alone would let a new Start in during that time.
core::Error BoostControl::requireIdleLocked() const {
  if (boosting_ || status_.State != "idle") return ErrNotIdle;
  return {};
}

void BoostControl::stopBoosting() {
  std::lock_guard lk(mu_);
  boosting_ = false;
  failover_.stopLocked(SlotKind::Game);
  // A status that is idle but still carries an error differs from Status{}, so it is cleared and
  // sent; a wholly empty one sends nothing.
  if (status_ == Status{}) return;
  status_ = Status{};
  emitStatusLocked();
}

ActivityFacts BoostControl::activity() const {
  std::lock_guard lk(mu_);
  ActivityFacts f;
  // True also when a session carries applications alone; the game is named below just while
  // `boosting_` is set.
  f.anySession = game_.currentLocked() || browser_.currentLocked() || voice_.currentLocked();
  if (boosting_) f.game = status_.Game;
  return f;
}

BoostView BoostControl::view() const {
  std::lock_guard lk(mu_);
  return {status_, apps_};
}

Status BoostControl::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void BoostControl::emitStatusLocked() {
  rt_.emit("status", json(status_));
  tray_.show(status_);
}

// Takes `mu_` itself, so callers must have released it. The copy lets the event go out without the
// lock.
void BoostControl::emitApps() {
  if (!rt_.host()) return;
  AppsStatus copy;
  {
    std::lock_guard lk(mu_);
    copy = apps_;
  }
  rt_.emit("appsStatus", json(copy));
}

// `mu_` is held from the idle check until "starting" is set, so of two concurrent calls one is
// refused. The refusals for a missing game or server come before any change: the status stays as
// it was and no event is sent. The lock is then dropped, because Reconcile takes `opMu` and `mu_`
// itself.
core::Error BoostControl::Start() {
  std::unique_lock lk(mu_);
  if (auto e = requireIdleLocked()) return e;
  const settings::Settings st = settings_.Snapshot();
  const ServerLists lists = servers_.Snapshot();
  auto game = visibleGame(st.SelectedGame);
  if (!game) return core::Error::New("выберите игру");
  auto server = lists.find(st, lists.selected(st));
  if (!server) return core::Error::New("добавьте и выберите сервер");
  boosting_ = true;
  failover_.stopLocked(SlotKind::Game);
  status_ = Status{"starting", game->ID, server->ID, "", 0, "", ""};
  emitStatusLocked();
  lk.unlock();

  core::Error err = Reconcile();
  lk.lock();
  if (!boosting_) {
    // A Stop, a lost access or the game session's own end came while the sessions started; that
    // path has set the status and the next reconcile (theirs) leaves nothing boosting.
    if (!err && !status_.Error.empty()) err = core::Error::New(status_.Error);
    return err;
  }
  // The error may come from the browser or voice session as well, so a boost whose game session
  // did start still counts as failed here.
  if (err) {
    rt_.log().Error("не удалось запустить ускорение", {{"err", err}});
    boosting_ = false;
    status_ = Status{};
    status_.Error = err.text();
    emitStatusLocked();
    // A game session may have started before the browser or voice part failed; it would go on
    // capturing the game while the page says the boost is off. One more pass, now without
    // `boosting`, leaves it carrying only the applications (or stops it).
    bool leftover = game_.currentLocked() != nullptr;
    lk.unlock();
    // The result is dropped on purpose of the first error: `err` is what the caller asked about,
    // and it is already in the status.
    if (leftover) Reconcile();
    return err;
  }
  rt_.log().Info("ускорение игры запущено", {{"game", game->ID}, {"server", server->ID}});
  status_ = Status{"active", game->ID, server->ID, "", rt_.nowMs(), "", ""};
  emitStatusLocked();
  return {};
}

// Calling it while nothing is boosted succeeds and sends no event. The status ends idle even if
// the reconcile reports an error, which goes to the caller alone.
core::Error BoostControl::Stop() {
  std::unique_lock lk(mu_);
  if (!boosting_) return {};
  // Cleared before waiting for `opMu`: a reconcile already queued, such as that of a Start, then
  // reads false and plans no game.
  boosting_ = false;
  failover_.stopLocked(SlotKind::Game);
  status_.State = "stopping";
  status_.Health.clear();
  status_.Note.clear();
  emitStatusLocked();
  lk.unlock();

  core::Error err = Reconcile();
  rt_.log().Info("ускорение игры остановлено");
  lk.lock();
  status_ = Status{};
  emitStatusLocked();
  return err;
}

BoostControl::AppLists BoostControl::classify(const settings::Settings& st) {
  AppLists l;
  for (const auto& a : apps::List()) {
    if (!st.AppEnabled(a.ID)) continue;
    // Heavy is tested first, so an application marked both Heavy and Voice goes to the browser
    // session. One with neither mark shares the game session.
    auto& dst = a.Heavy ? l.browser : a.Voice ? l.voice : l.main;
    dst.insert(dst.end(), a.Processes.begin(), a.Processes.end());
  }
  return l;
}

// When access is not enabled, empty credentials count as success; the callers put the node's PSK
// in afterwards. Otherwise the wait for a ticket is bounded by kTicketTimeout and ends early if
// the runtime's context does.
core::Result<protocol::Credentials> BoostControl::credentials() {
  if (!access_.enabled()) return protocol::Credentials{};
  auto [tctx, cancel] = core::Context::WithTimeout(rt_.ctx(), kTicketTimeout);
  auto [t, lost] = access_.Ticket(tctx, false);
  cancel();
  // In the background: the caller may be a reconcile, which holds opMu.
  if (lost) rt_.go("halt", [this] { HaltAccess(kLoginLostReason); });
  return t;
}

// Holding `opMu` for the whole pass keeps reconciles one after another. The settings and lists are
// read after the lock is won, so a pass that had to wait works from the values current at its
// turn, not at its call.
core::Error BoostControl::Reconcile() {
  std::lock_guard op(rt_.opMu());
  std::unique_lock lk(mu_);
  // Shutdown sets the flag while holding `opMu`, so a pass either finished before it or sees it
  // here.
  if (closed_) return ErrClosing;

  const settings::Settings st = settings_.Snapshot();
  failover_.configureLocked(st);
  const ServerLists lists = servers_.Snapshot();
  const std::string selID = lists.selected(st);
  const std::optional<settings::Server> sel = lists.find(st, selID);

  AppLists apps = classify(st);
  // Browsers are not tunnelled at all without a browser relay.
  if (lists.appRoutes.empty()) apps.browser.clear();
  if (lists.voiceRoutes.empty()) {
    // Without a voice relay the voice application rides in the game session.
    apps.main.insert(apps.main.end(), apps.voice.begin(), apps.voice.end());
    apps.voice.clear();
  }

  // Read once, so that the three plans of one pass agree.
  const bool updateRequired = updates_.required();
  core::Error gameErr =
      game_.Reconcile(lk, gamePlanLocked(st, lists, selID, sel, apps, updateRequired));
  if (gameErr) rt_.log().Error("туннель не запущен", {{"err", gameErr}});
  // A failed game session does not end the pass: the browser and voice slots are still brought in
  // line, and the errors are weighed at the end.
  core::Error appsErr =
      browser_.Reconcile(lk, browserPlanLocked(lists, apps.browser, updateRequired));
  if (appsErr) rt_.log().Error("туннель браузеров не запущен", {{"err", appsErr}});
  core::Error voiceErr = voice_.Reconcile(lk, voicePlanLocked(lists, apps.voice, updateRequired));
  if (voiceErr) rt_.log().Error("туннель Discord не запущен", {{"err", voiceErr}});

  apps_ = AppsStatus{};
  const size_t A = apps.main.size(), B = apps.browser.size(), V = apps.voice.size();
  if (A + B + V > 0) {
    // A group without processes counts as satisfied. With one application in the game session
    // (A=1, B=0, V=0) the game slot alone decides. The session is checked besides the error
    // because a plan that wants nothing, as when failover goes direct, brings no error and no
    // session.
    apps_.Active = (A == 0 || (!gameErr && game_.currentLocked())) &&
                   (B == 0 || (!appsErr && browser_.currentLocked())) &&
                   (V == 0 || (!voiceErr && voice_.currentLocked()));
    apps_.Server = selID;
    if (B > 0) {
      if (auto r = chooseRelay(lists.appRoutes)) apps_.AppsServer = r->Name;
    }
    if (V > 0) {
      if (auto r = chooseRelay(lists.voiceRoutes)) apps_.VoiceServer = r->Name;
    }
    // A game error concerns the applications only if some of them ride in that session.
    if (A > 0 && gameErr) {
      apps_.Error = gameErr.text();
    } else if (appsErr) {
      apps_.Error = appsErr.text();
    } else if (voiceErr) {
      apps_.Error = voiceErr.text();
    }
  }
  lk.unlock();
  emitApps();
  // The game's error comes first, since Start shows the returned one as the reason.
  if (gameErr) return gameErr;
  if (appsErr) return appsErr;
  return voiceErr;
}

// Plans one session for both the boosted game and the applications in `apps.main`. A running
// session is kept and retargeted while the key stays equal, and replaced when it differs; that is
// why the targets are left out of the key. PUBG on server s1 in duplicate mode with a second exit
// gives "s1|duplicate|dns|split".
SlotPlan BoostControl::gamePlanLocked(const settings::Settings& st, const ServerLists& lists,
                                      const std::string& selID,
                                      const std::optional<settings::Server>& sel,
                                      const AppLists& apps, bool updateRequired) {
  booster::Targets targets;
  targets.Apps = apps.main;
  std::optional<booster::Split> split;
  bool dns = false;
  if (boosting_) {
    if (auto g = visibleGame(st.SelectedGame)) {
      const games::Traits& t = g->Traits;
      targets.Processes = g->Processes;
      if (t.ExtraProcesses) {
        for (const auto& n : parseList(rt_.deps().extraProcesses)) targets.Processes.push_back(n);
      }
      // A game with the LobbyTCP trait follows its own setting and ignores the general TunnelTCP.
      targets.TCP = t.LobbyTCP ? st.PUBGLobby : st.TunnelTCP;
      dns = t.ResolveViaExit;
      if (sel) split = autoSplit(g->ID, *sel, st, lists);
    }
  }

  SlotPlan game;
  game.Wanted = boosting_ || !apps.main.empty();
  game.Key = selID + "|";
  game.Key += tunnel::ModeText(st.Mode);
  if (dns) game.Key += "|dns";
  if (split) game.Key += "|split";
  game.Key += failover_.keySuffixLocked(SlotKind::Game);
  // Overrides the applications' wish too: while failover goes direct, no game session runs
  // although `boosting_` stays true.
  if (failover_.directLocked(SlotKind::Game)) game.Wanted = false;
  if (updateRequired) {
    game.Refuse = ErrUpdateRequired;
  } else if (!sel) {
    game.Refuse = core::Error::New("добавьте и выберите сервер");
  }
  game.Targets = targets;
  if (!sel) return game;
  // Everything is captured by value and the node is chosen now, under `mu_`; the function runs
  // later without that lock, when the settings may have moved on.
  game.Start = [this, sel = *sel, node = failover_.nodeLocked(SlotKind::Game, *sel), mode = st.Mode,
                targets, dns, split]() -> core::Result<SessionPtr> {
    auto creds = credentials();
    if (!creds) return core::Fail(creds.error());
    if (sel.Nodes.size() > 1) {
      rt_.log().Info("выбран сервер группы", {{"group", sel.Name},
                                              {"node", node.Name},
                                              {"load", fmt::format("{:.0f}%", node.Load * 100)}});
    }
    booster::StartConfig cfg;
    cfg.Credentials = *creds;
    // Set after the credentials are copied, which would otherwise overwrite it.
    cfg.Credentials.PSK = node.PSK;
    cfg.Mode = mode;
    cfg.Paths = node.Paths();
    cfg.Targets = targets;
    cfg.Logger = rt_.log();
    cfg.Priority = 0;
    if (dns) cfg.DNS = dnsResolver();
    cfg.Split = split;
    // Must precede the start: it puts the failover's callbacks into `cfg`, which is then moved
    // away. `gen` ties the later running() to this very start.
    const uint64_t gen = failover_.arm(SlotKind::Game, cfg);
    auto started = rt_.deps().start(std::move(cfg));
    if (started) failover_.running(SlotKind::Game, gen, sel, node);
    if (started && dns) {
      // Flushed after the session runs. A failure is only logged and the session stays; with no
      // flush function supplied, the step counts as done.
      if (auto e = rt_.deps().flushDNS ? rt_.deps().flushDNS() : core::Error()) {
        rt_.log().Warn("кэш DNS не очищен", {{"err", e}});
      } else {
        rt_.log().Info("DNS через сервер, кэш DNS очищен", {{"server", node.Name}});
      }
    }
    return started;
  };
  return game;
}

std::optional<booster::Split> BoostControl::autoSplit(const std::string& game,
                                                      const settings::Server& s,
                                                      const settings::Settings& st,
                                                      const ServerLists& lists) const {
  const games::Game* g = games::Find(game);
  if (st.NoAutoRoute || !g || !g->Traits.Split) return std::nullopt;
  const games::RegionSplit& side = *g->Traits.Split;
  const bool home = s.Region == side.Home;
  const settings::Server* cand = nullptr;
  // With a home-side main server and routes NL, DE where DE is preferred, NL is taken first and DE
  // replaces it. Offline routes, the main server itself and routes on its own side are passed
  // over.
  for (const auto& r : lists.routes) {
    if (r.Offline || r.ID == s.ID) continue;
    if ((r.Region == side.Home) == home) continue;
    // The first other-side route, unless one of the preferred region comes later: the last of
    // those wins.
    if (!cand || r.Region == side.Preferred) cand = &r;
  }
  if (!cand) return std::nullopt;
  const settings::Server node = cand->PickNode();
  const auto& nets = lists.homeNets();
  booster::Split sp;
  sp.PSK = node.PSK;
  sp.Paths = node.Paths();
  if (home) {
    sp.Except = nets;  // everything but the home side's networks leaves through the second exit
  } else {
    sp.Only = nets;  // only the home side's networks do
  }
  rt_.log().Info("авто-маршрут: второй выход",
                 {{"server", cand->Name}, {"node", node.Name}, {"ru_only", !home}});
  return sp;
}

// The sessions are copied out under `mu_` and looked at without it, since the handlers lock it
// themselves. The shared pointers keep a session alive even if a reconcile replaces it meanwhile.
void BoostControl::Tick() {
  SessionPtr g, a, v;
  bool b;
  {
    std::lock_guard lk(mu_);
    g = game_.currentLocked();
    a = browser_.currentLocked();
    v = voice_.currentLocked();
    b = boosting_;
  }
  if (a && a->Done()) onAppSessionEnded(a);
  if (v && v->Done()) onVoiceSessionEnded(v);
  if (g && g->Done()) {
    onSessionEnded(g);
  } else if (g && b) {
    booster::Snapshot snap = g->GetSnapshot();
    // No path has answered for a while: the last RTT measured is no live figure any more.
    if (snap.Stranded) {
      for (auto& p : snap.Paths) p.Alive = false;
    }
    rt_.emit("stats", json(statsView(snap)));
  }
}

void BoostControl::failoverChanged(SlotKind k) {
  if (k != SlotKind::Game) return;  // browsers and voice: the journal tells
  std::lock_guard lk(mu_);
  if (!boosting_ || status_.State != "active") return;
  auto [health, note] = failover_.describeLocked();
  // Reports that change nothing are dropped, so the page and tray are not sent the same status
  // twice.
  if (status_.Health == health && status_.Note == note) return;
  status_.Health = health;
  status_.Note = note;
  emitStatusLocked();
}

void BoostControl::RenewTicket() {
  SessionPtr g, a, v;
  {
    std::lock_guard lk(mu_);
    g = game_.currentLocked();
    a = browser_.currentLocked();
    v = voice_.currentLocked();
  }
  // Run in the background, so the caller does not wait for a reconcile to finish and the sessions
  // to stop.
  if (access_.RenewTicket(g, a, v)) rt_.go("halt", [this] { HaltAccess(kLoginLostReason); });
}

void BoostControl::onSessionEnded(const SessionPtr& x) {
  std::unique_lock lk(mu_);
  // False when the slot no longer holds `x`, for example because a reconcile replaced it; such a
  // late end must not switch off the newer boost.
  if (!game_.releaseLocked(x)) return;
  boosting_ = false;
  failover_.stopLocked(SlotKind::Game);
  status_ = Status{};
  apps_ = AppsStatus{};
  // An end without an error leaves a plain idle status. Otherwise the text set here is also what a
  // Start still in progress returns when it finds `boosting_` cleared.
  if (auto err = x->Err()) {
    status_.Error = err.text();
    apps_.Error = err.text();
    rt_.log().Error("туннель остановлен", {{"err", err}});
  }
  // Sent under `mu_`, so no newer status can be set and sent before this one.
  emitStatusLocked();
  lk.unlock();
  emitApps();
}

void BoostControl::HaltAccess(const std::string& reason) {
  std::unique_lock op(rt_.opMu());
  std::unique_lock lk(mu_);
  SessionPtr a = browser_.takeLocked();
  SessionPtr v = voice_.takeLocked();
  // With no session running, the status is left alone and nothing is sent.
  if (!game_.currentLocked() && !a && !v) return;
  SessionPtr g = game_.takeLocked();
  boosting_ = false;
  for (SlotKind k : {SlotKind::Game, SlotKind::Browser, SlotKind::Voice}) failover_.stopLocked(k);
  status_ = Status{};
  status_.Error = reason;
  apps_ = AppsStatus{};
  // The sessions stop without `mu_`, so the ticker and the page can go on, but under `opMu`, so no
  // reconcile starts a new one meanwhile.
  lk.unlock();
  if (a) a->Stop();
  if (v) v->Stop();
  if (g) g->Stop();
  // The page hears of the halt once the sessions have stopped, as after any other stop; the
  // status is read again under the lock so that a newer one is never overtaken by this one.
  lk.lock();
  emitStatusLocked();
  lk.unlock();
  op.unlock();
  rt_.log().Warn("ускорение выключено: доступа к серверам нет", {{"reason", reason}});
  emitApps();
}

void BoostControl::Shutdown() {
  // Before opMu: a failover worker may be waiting for it inside Reconcile.
  failover_.Close();
  std::unique_lock op(rt_.opMu());
  SessionPtr a, v, g;
  {
    std::lock_guard lk(mu_);
    // Set together with emptying the slots, so a reconcile that gets its turn later ends at its
    // first check.
    closed_ = true;
    a = browser_.takeLocked();
    v = voice_.takeLocked();
    g = game_.takeLocked();
  }
  if (a) a->Stop();
  if (v) v->Stop();
  if (g) g->Stop();
}

// Works beside the boost: it has its own client and holds neither `opMu` nor `mu_`, so a running
// session is not disturbed. For a group, the one node PickNode chooses is measured.
std::pair<std::vector<PathView>, core::Error> BoostControl::TestServer(const std::string& id) {
  auto s = servers_.Snapshot().find(settings_.Snapshot(), id);
  if (!s) return {{}, core::Error::New("сервер не найден")};

  const settings::Server node = s->PickNode();
  ProbeConfig cfg;
  auto creds = credentials();
  if (!creds) return {{}, creds.error()};
  cfg.Credentials = *creds;
  cfg.Credentials.PSK = node.PSK;
  cfg.Paths = node.Paths();
  cfg.PingInterval = kProbePing;
  cfg.Logger = rt_.log();
  if (!rt_.deps().probe) {
    return {{}, core::Error::New("проверка сервера недоступна в этой сборке")};
  }
  auto client = rt_.deps().probe(std::move(cfg));
  if (!client) return {{}, client.error()};

  auto [pctx, cancel] = core::Context::WithCancel(rt_.ctx());
  std::vector<tunnel::PathStats> stats;
  {
    std::jthread run([&c = **client, pctx = pctx] { c.Run(pctx); });
    rt_.clock().Sleep(pctx, kProbeFor);
    // Read while the client still runs. The cancel must come before the block ends: the jthread
    // joins there, and Run waits for its context.
    stats = (*client)->Stats();
    cancel();
  }  // joined: the client has stopped before it is destroyed
  std::vector<PathView> out;
  for (const auto& p : stats) out.push_back(pathView(p));
  rt_.log().Info("проверка сервера",
                 {{"server", node.Name}, {"paths", static_cast<int>(out.size())}});
  return {out, {}};
}

}  // namespace vb::gui
