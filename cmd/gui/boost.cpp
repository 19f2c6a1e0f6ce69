// Boost control: Start/Stop, reconciling the game session with what should run, the automatic
// second exit, halting on lost access, and the quick server test.
#include "cmd/gui/app.h"

#include <fmt/format.h>

namespace vb::gui {

using namespace std::chrono_literals;

const core::Error ErrNotIdle = core::Error::New("сначала остановите ускорение");
const core::Error ErrUpdateRequired =
    core::Error::New("Эта версия устарела — обновите приложение, чтобы продолжить.");
// After shutdown no session may start, whoever asks.
static const core::Error ErrClosing = core::Error::New("программа закрывается");

// Timeouts of the backend steps a reconcile waits for.
static constexpr auto kTicketTimeout = 20s;
// How long the server test lets its paths ping, and how often they ping meanwhile.
static constexpr auto kProbeFor = 1500ms;
static constexpr auto kProbePing = 250ms;

net::AddrPort dnsResolver() { return {net::Addr::From4({1, 1, 1, 1}), 53}; }

std::vector<net::Prefix> parseNets(const std::vector<std::string>& texts) {
  std::vector<net::Prefix> out;
  for (const auto& t : texts) {
    auto p = net::Prefix::Parse(t);
    if (!p || !p->addr().Is4()) continue;
    out.push_back(p->Masked());
  }
  return out;
}

const std::vector<net::Prefix>& defaultRuNets() {
  static const std::vector<net::Prefix> nets = parseNets(
      {"51.250.0.0/17", "62.84.112.0/20", "81.26.176.0/20", "84.201.128.0/18", "84.252.128.0/20",
       "89.169.128.0/18", "93.77.160.0/19", "130.193.32.0/19", "158.160.0.0/16", "178.154.192.0/18",
       "213.130.80.0/21", "213.165.192.0/19", "217.28.224.0/20"});
  return nets;
}

std::vector<settings::Server> testServers(const std::string& spec) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto bar = spec.find('|', start);
    parts.push_back(spec.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 3 || parts[2].empty()) return {};
  settings::Server s;
  s.ID = "test-exit";
  s.Name = parts[0];
  s.Region = parts[1];
  s.Exit = parts[2];
  return {s};
}

// The names of a comma-separated build-time list, trimmed, empty ones skipped.
static std::vector<std::string> parseList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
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

core::Error App::requireIdleLocked() {
  if (boosting || status.State != "idle") return ErrNotIdle;
  return {};
}

std::optional<settings::Server> App::serverLocked(const std::string& id) {
  if (acct) {
    for (const auto& r : routes) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
  for (const auto& b : builtin) {
    if (b.ID == id) return b;
  }
  for (const auto& s : settings.Servers) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

std::string App::selectedServerLocked() {
  if (serverLocked(settings.SelectedServer)) return settings.SelectedServer;
  if (acct) return routes.empty() ? std::string() : routes.front().ID;
  if (!builtin.empty()) return builtin.front().ID;
  if (!settings.Servers.empty()) return settings.Servers.front().ID;
  return {};
}

std::optional<games::Game> App::visibleGame(const std::string& id) {
  if (const games::Game* g = games::Find(id)) return *g;
  return std::nullopt;
}

void App::stopSession(const SessionPtr& s) {
  if (s) s->Stop();
}

StateErr App::Start() {
  std::unique_lock lk(mu);
  if (auto e = requireIdleLocked()) return {stateLocked(), e};
  auto game = visibleGame(settings.SelectedGame);
  if (!game) return {stateLocked(), core::Error::New("выберите игру")};
  auto server = serverLocked(selectedServerLocked());
  if (!server) return {stateLocked(), core::Error::New("добавьте и выберите сервер")};
  boosting = true;
  status = Status{"starting", game->ID, server->ID, "", 0};
  emitStatus(status);
  lk.unlock();

  core::Error err = reconcile();
  lk.lock();
  if (err) {
    log.Error("не удалось запустить ускорение", {{"err", err}});
    boosting = false;
    status = Status{};
    status.Error = err.text();
    emitStatus(status);
    // A game session may have started before the browser or voice part failed; it would go on
    // capturing the game while the page says the boost is off. One more pass, now without
    // `boosting`, leaves it carrying only the applications (or stops it).
    bool leftover = session != nullptr;
    lk.unlock();
    if (leftover) reconcile();
    lk.lock();
    return {stateLocked(), err};
  }
  log.Info("ускорение игры запущено", {{"game", game->ID}, {"server", server->ID}});
  status = Status{"active", game->ID, server->ID, "", nowMs()};
  emitStatus(status);
  return {stateLocked(), {}};
}

StateErr App::Stop() {
  std::unique_lock lk(mu);
  if (!boosting) return {stateLocked(), {}};
  boosting = false;
  status.State = "stopping";
  emitStatus(status);
  lk.unlock();

  core::Error err = reconcile();
  log.Info("ускорение игры остановлено");
  lk.lock();
  status = Status{};
  emitStatus(status);
  return {stateLocked(), err};
}

App::AppLists App::classifyLocked() {
  AppLists l;
  for (const auto& a : apps::List()) {
    if (!settings.AppEnabled(a.ID)) continue;
    auto& dst = a.Heavy ? l.browser : a.Voice ? l.voice : l.main;
    dst.insert(dst.end(), a.Processes.begin(), a.Processes.end());
  }
  return l;
}

// The relay a browser or voice session uses: the first online one, else the first.
static const settings::Server* chooseRelay(const std::vector<settings::Server>& list) {
  for (const auto& r : list) {
    if (!r.Offline) return &r;
  }
  return list.empty() ? nullptr : &list.front();
}

core::Error App::reconcile() {
  std::lock_guard op(opMu);
  std::unique_lock lk(mu);
  if (closed_) return ErrClosing;

  const std::string selID = selectedServerLocked();
  const std::optional<settings::Server> sel = serverLocked(selID);

  AppLists lists = classifyLocked();
  if (appRoutes.empty()) lists.browser.clear();  // browsers are then not tunnelled at all
  if (voiceRoutes.empty()) {
    // Without a voice relay the voice application rides in the game session.
    lists.main.insert(lists.main.end(), lists.voice.begin(), lists.voice.end());
    lists.voice.clear();
  }

  booster::Targets targets;
  targets.Apps = lists.main;
  std::optional<booster::Split> split;
  bool dns = false;
  if (boosting) {
    if (auto g = visibleGame(settings.SelectedGame)) {
      targets.Processes = g->Processes;
      targets.TCP = settings.TunnelTCP;
      if (sel) split = autoSplitLocked(g->ID, *sel);
      if (g->ID == "pubg") {
        targets.TCP = settings.PUBGLobby;
        for (const auto& n : parseList(deps_.pubgExtra)) targets.Processes.push_back(n);
        dns = true;
      }
    }
  }

  const bool wanted = boosting || !lists.main.empty();
  std::string key = selID + "|" + settings.Mode;
  if (dns) key += "|dns";
  if (split) key += "|split";
  const settings::Server node = sel ? sel->PickNode() : settings::Server{};
  const std::string mode = settings.Mode;
  const bool updateRequired = update.Required;
  const bool backend = acct != nullptr;
  SessionPtr cur = session;
  const std::string curKey = sessKey;
  lk.unlock();

  if (cur && (!wanted || curKey != key)) {
    stopSession(cur);
    lk.lock();
    if (session == cur) {
      session = nullptr;
      sessKey.clear();
    }
    lk.unlock();
    cur = nullptr;
  }

  core::Error gameErr;
  if (wanted) {
    if (updateRequired) {
      gameErr = ErrUpdateRequired;
    } else if (!sel) {
      gameErr = core::Error::New("добавьте и выберите сервер");
    } else if (cur) {
      gameErr = cur->SetTargets(targets);
    } else {
      protocol::Credentials creds;
      if (backend) {
        auto [tctx, cancel] = core::Context::WithTimeout(baseCtx(), kTicketTimeout);
        auto t = ticket(tctx, false);
        cancel();
        if (t) {
          creds = *t;
        } else {
          gameErr = t.error();
        }
      }
      if (!gameErr) {
        if (sel->Nodes.size() > 1) {
          log.Info("выбран сервер группы", {{"group", sel->Name},
                                            {"node", node.Name},
                                            {"load", fmt::format("{:.0f}%", node.Load * 100)}});
        }
        booster::StartConfig cfg;
        cfg.PSK = node.PSK;
        cfg.Credentials = creds;
        cfg.Mode = mode;
        cfg.Paths = node.Paths();
        cfg.Targets = targets;
        cfg.Logger = log;
        cfg.Priority = 0;
        if (dns) cfg.DNS = dnsResolver();
        cfg.Split = split;
        auto started = deps_.start(std::move(cfg));
        if (!started) {
          gameErr = started.error();
        } else {
          lk.lock();
          session = *started;
          sessKey = key;
          lk.unlock();
          if (dns) {
            if (auto e = deps_.flushDNS ? deps_.flushDNS() : core::Error()) {
              log.Warn("кэш DNS не очищен", {{"err", e}});
            } else {
              log.Info("DNS через сервер, кэш DNS очищен", {{"server", node.Name}});
            }
          }
        }
      }
    }
  }
  if (gameErr) log.Error("туннель не запущен", {{"err", gameErr}});

  core::Error appsErr = reconcileApps(lists.browser, updateRequired);
  if (appsErr) log.Error("туннель браузеров не запущен", {{"err", appsErr}});
  core::Error voiceErr = reconcileVoice(lists.voice, updateRequired);
  if (voiceErr) log.Error("туннель Discord не запущен", {{"err", voiceErr}});

  lk.lock();
  apps = AppsStatus{};
  const size_t A = lists.main.size(), B = lists.browser.size(), V = lists.voice.size();
  if (A + B + V > 0) {
    apps.Active = (A == 0 || (!gameErr && session)) && (B == 0 || (!appsErr && appSession)) &&
                  (V == 0 || (!voiceErr && voiceSession));
    apps.Server = selID;
    if (B > 0) {
      if (auto r = chooseRelay(appRoutes)) apps.AppsServer = r->Name;
    }
    if (V > 0) {
      if (auto r = chooseRelay(voiceRoutes)) apps.VoiceServer = r->Name;
    }
    if (A > 0 && gameErr) {
      apps.Error = gameErr.text();
    } else if (appsErr) {
      apps.Error = appsErr.text();
    } else if (voiceErr) {
      apps.Error = voiceErr.text();
    }
  }
  lk.unlock();
  emitApps();
  if (gameErr) return gameErr;
  if (appsErr) return appsErr;
  return voiceErr;
}

std::optional<booster::Split> App::autoSplitLocked(const std::string& game,
                                                   const settings::Server& s) {
  if (settings.NoAutoRoute || game != "pubg") return std::nullopt;
  const bool ru = s.Region == "RU";
  const settings::Server* cand = nullptr;
  for (const auto& r : routes) {
    if (r.Offline || r.ID == s.ID) continue;
    if ((r.Region == "RU") == ru) continue;
    // The first other-side route, unless a German one comes later: the last of those wins.
    if (!cand || r.Region == "DE") cand = &r;
  }
  if (!cand) return std::nullopt;
  const settings::Server node = cand->PickNode();
  const auto& nets = ruNets.empty() ? defaultRuNets() : ruNets;
  booster::Split sp;
  sp.PSK = node.PSK;
  sp.Paths = node.Paths();
  if (ru) {
    sp.Except = nets;  // everything but the Russian networks leaves through the second exit
  } else {
    sp.Only = nets;  // only the Russian networks do
  }
  log.Info("авто-маршрут: второй выход",
           {{"server", cand->Name}, {"node", node.Name}, {"ru_only", !ru}});
  return sp;
}

void App::onSessionEnded(const SessionPtr& x) {
  std::unique_lock lk(mu);
  if (!x || session != x) return;
  session = nullptr;
  sessKey.clear();
  boosting = false;
  status = Status{};
  apps = AppsStatus{};
  if (auto err = x->Err()) {
    status.Error = err.text();
    apps.Error = err.text();
    log.Error("туннель остановлен", {{"err", err}});
  }
  Status st = status;
  lk.unlock();
  emitStatus(st);
  emitApps();
}

void App::haltAccess(const std::string& reason) {
  std::unique_lock op(opMu);
  std::unique_lock lk(mu);
  SessionPtr a = std::exchange(appSession, nullptr);
  SessionPtr v = std::exchange(voiceSession, nullptr);
  appSessKey.clear();
  voiceSessKey.clear();
  if (!session && !a && !v) return;
  SessionPtr g = std::exchange(session, nullptr);
  sessKey.clear();
  boosting = false;
  status = Status{};
  status.Error = reason;
  apps = AppsStatus{};
  Status st = status;
  lk.unlock();
  stopSession(a);
  stopSession(v);
  stopSession(g);
  op.unlock();
  log.Warn("ускорение выключено: доступа к серверам нет", {{"reason", reason}});
  emitStatus(st);
  emitApps();
}

std::pair<std::vector<PathView>, core::Error> App::TestServer(const std::string& id) {
  std::unique_lock lk(mu);
  auto s = serverLocked(id);
  const bool backend = acct != nullptr;
  lk.unlock();
  if (!s) return {{}, core::Error::New("сервер не найден")};

  const settings::Server node = s->PickNode();
  ProbeConfig cfg;
  cfg.PSK = node.PSK;
  if (backend) {
    auto [tctx, cancel] = core::Context::WithTimeout(baseCtx(), kTicketTimeout);
    auto t = ticket(tctx, false);
    cancel();
    if (!t) return {{}, t.error()};
    cfg.Credentials = *t;
  }
  cfg.Paths = node.Paths();
  cfg.PingInterval = kProbePing;
  cfg.Logger = log;
  if (!deps_.probe) return {{}, core::Error::New("проверка сервера недоступна в этой сборке")};
  auto client = deps_.probe(std::move(cfg));
  if (!client) return {{}, client.error()};

  auto [pctx, cancel] = core::Context::WithCancel(baseCtx());
  std::vector<tunnel::PathStats> stats;
  {
    std::jthread run([&c = **client, pctx = pctx] { c.Run(pctx); });
    clock_.Sleep(pctx, kProbeFor);
    stats = (*client)->Stats();
    cancel();
  }  // joined: the client has stopped before it is destroyed
  std::vector<PathView> out;
  for (const auto& p : stats) out.push_back(pathView(p));
  log.Info("проверка сервера", {{"server", node.Name}, {"paths", static_cast<int>(out.size())}});
  return {out, {}};
}

}  // namespace vb::gui
