// Access tickets for the relays, their renewal while sessions run, the account refresh that
// brings the relay lists, and the activity reports. No backend request is made with `mu_` held.
#include "cmd/gui/access.h"
#include "cmd/gui/env.h"

#include "internal/api/records.h"
#include "internal/core/text.h"
#include "internal/games/games.h"

#include <ctime>

namespace vb::gui {

using namespace std::chrono_literals;

const char* const kLoginLostReason =
    "Вход в аккаунт сброшен — ускорение выключено, игра идёт напрямую. Войдите снова, чтобы "
    "включить.";

// A held ticket is reused while more than this remains of its life.
static constexpr auto kTicketReuse = 30min;
// Running sessions get a fresh ticket once this little is left; with the renewal once a minute a
// failed renewal is retried many times before the ticket runs out.
static constexpr auto kTicketRenew = 1h;
static constexpr auto kRenewTimeout = 20s;
static constexpr auto kActivityTimeout = 15s;
// An unchanged activity report is repeated this often; a changed one goes out on the next tick.
static constexpr auto kActivityResend = 60s;

TicketResult AccountAccess::Ticket(const core::Context& c, bool force) {
  std::shared_ptr<AccountAPI> acct;
  std::string tok;
  protocol::Credentials held;
  core::WallTime exp;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
    tok = token_;
    held = cred_;
    exp = credExp_;
  }
  if (!acct) return {core::Fail(core::Error::New("аккаунты выключены"))};
  if (tok.empty()) {
    return {core::Fail(core::Error::New("Войдите в аккаунт, чтобы включить ускорение."))};
  }
  if (!force && held.HasTicket() && exp - rt_.wallNow() > kTicketReuse) return {held};

  json reply;
  if (auto err = acct->call(c, "POST", "/api/ticket", tok, nullptr, &reply)) {
    const auto* ae = err.as<api::ApiError>();
    bool lost = false;
    if (ae && ae->Status == 401 && loseLoginIfCurrent(tok, err)) {
      rt_.emitState();
      lost = true;
    }
    if (ae && ae->Code == "update_required") {
      rt_.emit("update", json(updates_.setRequired(true)));
      rt_.go("update", [this] { (void)updates_.Check(rt_.ctx()); });
    }
    return {core::Fail(err), lost};
  }
  auto t = api::DecodeTicket(reply);
  if (!t) return {core::Fail(t.error())};
  {
    std::lock_guard lk(mu_);
    // Signed out (or in as someone else) while the request was out: the ticket is not ours.
    if (token_ != tok) {
      return {core::Fail(core::Error::New("Войдите в аккаунт, чтобы включить ускорение."))};
    }
    cred_ = t->Credentials;
    credExp_ = t->Expires;
  }
  return {t->Credentials};
}

bool AccountAccess::RenewTicket(const SessionPtr& game, const SessionPtr& browser,
                                const SessionPtr& voice) {
  const SessionPtr& primary = game ? game : browser ? browser : voice;
  bool enabled;
  core::WallTime exp;
  {
    std::lock_guard lk(mu_);
    enabled = acct_ != nullptr;
    exp = credExp_;
  }
  if (!enabled || !primary) return false;
  if (exp - rt_.wallNow() > kTicketRenew) return false;

  auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), kRenewTimeout);
  auto [t, lost] = Ticket(c, true);
  cancel();
  if (!t) {
    rt_.log().Warn("не удалось обновить ключ доступа", {{"err", t.error()}});
    return lost;
  }
  if (auto err = primary->SetCredentials(*t)) {
    rt_.log().Warn("новый ключ доступа не применён", {{"err", err}});
    return false;
  }
  if (browser && browser != primary) {
    if (auto err = browser->SetCredentials(*t)) {
      rt_.log().Warn("новый ключ доступа для браузеров не применён", {{"err", err}});
    }
  }
  if (voice && voice != primary) {
    if (auto err = voice->SetCredentials(*t)) {
      rt_.log().Warn("новый ключ доступа для Discord не применён", {{"err", err}});
    }
  }
  core::WallTime until;
  {
    std::lock_guard lk(mu_);
    until = credExp_;
  }
  std::time_t tt = std::chrono::system_clock::to_time_t(until);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  rt_.log().Info("ключ доступа обновлён", {{"until", std::string(hhmm)}});
  return false;
}

core::Error AccountAccess::Refresh(const core::Context& c) {
  std::shared_ptr<AccountAPI> acct;
  std::string tok;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
    tok = token_;
  }
  if (!acct || tok.empty()) return {};

  json meReply, routesReply;
  std::optional<api::Me> me;
  std::optional<api::Routes> rs;
  core::Error err = acct->call(c, "GET", "/api/me", tok, nullptr, &meReply);
  if (!err) {
    if (auto m = api::DecodeMe(meReply)) {
      me = std::move(*m);
    } else {
      err = m.error();
    }
  }
  if (!err) err = acct->call(c, "GET", "/api/routes", tok, nullptr, &routesReply);
  if (!err) {
    if (auto r = api::DecodeRoutes(routesReply)) {
      rs = std::move(*r);
    } else {
      err = r.error();
    }
  }
  std::vector<net::Prefix> nets;
  std::vector<settings::Server> games, browsers, voice;
  if (rs) {
    nets = parseNets(rs->RuGameNets);
    games = api::groupRoutes(rs->Routes, api::routesToServers);
    for (auto& t : testServers(rt_.deps().testRelay)) games.push_back(std::move(t));
    browsers = api::groupRoutes(rs->Routes, api::appRoutesToServers);
    voice = api::groupRoutes(rs->Routes, api::voiceRoutesToServers);
  }
  const std::string computer = api::ComputerName();

  bool lost = false;
  {
    std::lock_guard lk(mu_);
    // The answers belong to the login that asked; after a sign-out or another sign-in they are
    // stale and change nothing.
    const bool current = !token_.empty() && token_ == tok;
    const auto* ae = err.as<api::ApiError>();
    if (!current) {
      // nothing
    } else if (ae && ae->Status == 401) {
      loseLoginLocked(err);
      lost = true;
    } else if (err) {
      // Unreachable or failing: the login, the relay lists and the ticket stay.
      account_.Offline = true;
    } else {
      servers_.setRelays(std::move(games), std::move(browsers), std::move(voice), std::move(nets));
      account_.Offline = false;
      account_.Email = me->Email;
      account_.Since = me->CreatedAt;
      account_.Computer = computer;
      if (settings_.Snapshot().AccountEmail != me->Email) {
        // Logged there; the account view is right either way.
        (void)settings_.SetAccountEmail(me->Email);
      }
    }
  }
  rt_.emitState();
  if (lost) publish(AccountEvent::LoginLost);
  return err;
}

void AccountAccess::ReportActivity(const ActivityFacts& facts) {
  std::shared_ptr<AccountAPI> acct;
  std::string tok, lastKey;
  core::TimePoint lastAt;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
    tok = token_;
    lastKey = actKey_;
    lastAt = actAt_;
  }
  if (!acct || tok.empty() || !facts.anySession) return;
  api::ActivityReport r;
  std::vector<std::string> procs;
  if (const games::Game* g = facts.game.empty() ? nullptr : games::Find(facts.game)) {
    r.Game = g->ID;
    r.GameName = g->Name;
    procs = g->Processes;
  }
  const settings::Settings st = settings_.Snapshot();
  for (const auto& a : apps::List()) {
    if (st.AppEnabled(a.ID)) r.Apps.push_back(a.Name);
  }
  if (!procs.empty()) {
    const procs::NameSet running = readRunning(rt_.deps());
    for (const auto& p : procs) {
      if (running.count(core::ToLower(p))) {
        r.Running = true;
        break;
      }
    }
  }
  const std::string key = r.Key();
  if (key == lastKey && rt_.clock().Now() - lastAt < kActivityResend) return;
  bool idle = false;
  if (!activityInFlight_.compare_exchange_strong(idle, true)) return;

  const json body = r.ToJSON();
  auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), kActivityTimeout);
  core::Error err = acct->call(c, "POST", "/api/activity", tok, &body, nullptr);
  cancel();
  {
    std::lock_guard lk(mu_);
    actKey_ = key;
    actAt_ = rt_.clock().Now();
  }
  activityInFlight_.store(false);
  if (err) rt_.log().Debug("не удалось сообщить игру", {{"err", err}});
}

}  // namespace vb::gui
