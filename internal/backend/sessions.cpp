// Sessions and devices: who a caller is (authenticate), starting a session under the device
// policy, signing out, the account's device list and the activity the program reports.
#include "internal/backend/service.h"
#include "internal/backend/service_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vb::backend {

using namespace svc;

namespace {

// The name is what the newer sign-in sent in its device header; without one, the text leaves out
// the brackets.
std::string otherDeviceMessage(const std::string& computer) {
  if (computer.empty())
    return "Вход в аккаунт выполнен на другом компьютере, поэтому здесь вход сброшен.";
  return fmt::format(
      "Вход в аккаунт выполнен на другом компьютере ({}), поэтому здесь вход "
      "сброшен.",
      computer);
}

}  // namespace

// Returns the reply to send when the caller is refused, or nullopt once c.U and c.S are filled.
// The handlers below read both without checking, so they may run only after nullopt.
std::optional<Response> Service::authenticate(Call& c) {
  const Request& r = c.Req;
  std::string token = bearer(r);
  if (token.empty()) return unauthorized();
  auto s = store_.SessionByTokenHash(Sha256Hex(token));
  if (!s) return internal(s.error());
  // The outer test was for a store failure; this one is for a token that matches no session.
  if (!*s) return unauthorized();
  if ((*s)->RevokedAt != 0) {
    // An empty code, as logout and expiry leave, makes the token look unknown. A code such as
    // other_device tells the user why. So an expired session answers session_expired once and
    // plain unauthorized afterwards.
    if ((*s)->RevokedCode.empty()) return unauthorized();
    return Response::Error(401, (*s)->RevokedCode, (*s)->RevokedMessage);
  }
  auto u = store_.UserByID((*s)->UserID);
  if (!u) return internal(u.error());
  if (!*u) return unauthorized();
  if ((*u)->Disabled)
    return Response::Error(401, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  int64_t t = now();
  // Has to come before the touch below, which would otherwise bring an expired session back to
  // life.
  if (t - (*s)->LastSeen > SessionIdleSec) {
    if (core::Error e = store_.RevokeSession((*s)->ID, Revocation{t, "", ""})) return internal(e);
    return Response::Error(401, "session_expired", "Сессия истекла. Войдите снова.");
  }
  // Not every request writes: the stored time may lag by up to TouchEverySec, unless the IP
  // changes.
  if (t - (*s)->LastSeen >= TouchEverySec || (*s)->IP != r.ClientIP) {
    if (core::Error e = store_.TouchSession((*s)->ID, t, r.ClientIP)) return internal(e);
    (*s)->LastSeen = t;
    (*s)->IP = r.ClientIP;
  }
  // Moved out last, since u and s are not usable after this.
  c.U = std::move(**u);
  c.S = std::move(**s);
  return std::nullopt;
}

// Checks no credentials itself, so callers must have done that. Only the token's hash is stored,
// and the token leaves once, in the reply. The compare-exchange on lastPurge_ lets one of several
// simultaneous sign-ins do the purge, and a failed purge is logged without stopping the sign-in.
Response Service::startSession(const User& u, const Request& r, int64_t t) {
  std::string token = NewToken();
  Session s;
  s.UserID = u.ID;
  s.TokenHash = Sha256Hex(token);
  s.Computer = cutText(r.Header("x-vorna-device"), MaxTextBytes);
  s.Agent = cutText(r.Header("user-agent"), MaxTextBytes);
  s.App = isApp(r);
  s.IP = r.ClientIP;
  s.CreatedAt = t;
  s.LastSeen = t;
  // Now and then the sessions long gone are forgotten, so the table does not grow without end.
  if (int64_t last = lastPurge_.load();
      t - last >= PurgeEverySec && lastPurge_.compare_exchange_strong(last, t))
    if (core::Error pe = store_.PurgeRevoked(t - SessionIdleSec, t - SessionIdleSec))
      log_.Warn("старые сессии не удалены", {{"err", pe}});
  // One transaction, so an error while revoking also undoes the new session and the limit is never
  // half applied.
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (core::Error ce = tx.CreateSession(s)) return ce;
    // Browser sign-ins push nobody out, and a limit of 0 or less switches the policy off.
    if (!s.App || opts_.Devices <= 0) return {};
    // Device policy: the newest sign-in wins. Program sessions on other computers beyond the
    // limit are revoked, oldest computer first, and told who took their place.
    auto active = tx.ActiveSessions(u.ID);
    if (!active) return active.error();
    // Other computers with program sessions, by their newest session (ids grow with time).
    std::map<std::string, int64_t> lastByComputer;
    // A computer seen for the first time starts at 0 in the map, so max takes the session's id.
    // Other sessions on the same computer are left out and stay valid.
    for (auto& a : *active)
      if (a.App && a.ID != s.ID && a.Computer != s.Computer)
        lastByComputer[a.Computer] = std::max(lastByComputer[a.Computer], a.ID);
    std::vector<std::pair<int64_t, std::string>> order;  // newest first
    // The id goes first in the pair, so sorting over reverse iterators puts the newest computer in
    // front.
    for (auto& [c, id] : lastByComputer) order.push_back({id, c});
    std::sort(order.rbegin(), order.rend());
    // The new sign-in's computer takes one place. With a limit of 2 and others B (id 2) and A (id
    // 1), keep is 1 and A goes. The limit is at least 1 here, so the subtraction cannot wrap.
    size_t keep = static_cast<size_t>(opts_.Devices - 1);
    Revocation why{t, "other_device", otherDeviceMessage(s.Computer)};
    // Revokes every program session of a computer over the limit, not just its newest.
    for (size_t i = keep; i < order.size(); ++i)
      for (auto& a : *active)
        if (a.App && a.Computer == order[i].second)
          if (core::Error re = tx.RevokeSession(a.ID, why)) return re;
    return {};
  });
  if (e) return internal(e);
  log_.Info("вход в аккаунт", {{"user", u.ID}, {"app", s.App}});
  return Response::Json(200, json{{"status", "ok"},
                                  {"email", u.Email},
                                  {"token", token},
                                  {"user", json{{"email", u.Email}}}});
}

Response Service::logout(const Call& c) {
  if (core::Error e = store_.RevokeSession(c.S.ID, Revocation{now(), "", ""})) return internal(e);
  return Response::Json(200, json::object());
}

// Sessions come in the store's order, and a failed activity lookup for one of them fails the whole
// list.
Response Service::devices(const Call& c) {
  auto list = store_.ActiveSessions(c.U.ID);
  if (!list) return internal(list.error());
  int64_t t = now();
  json out = json::array();
  int slot = 0;
  for (auto& s : *list) {
    auto act = store_.GetActivity(s.ID);
    if (!act) return internal(act.error());
    bool fresh = *act && t - (*act)->At <= ActivityFreshSec;
    std::string state = "online", game;
    // A fresh report that names a game wins over LastSeen; otherwise ten minutes of silence turns
    // online into offline.
    if (fresh && !(*act)->Game.empty()) {
      state = (*act)->Running ? "playing" : "boosting";
      game = (*act)->GameName.empty() ? (*act)->Game : (*act)->GameName;
    } else if (t - s.LastSeen > 10 * 60) {
      state = "offline";
    }
    std::string name = "Браузер";
    // Keeps what follows the prefix in the agent. substr throws if the agent is shorter than the
    // prefix, so App must be set only for agents that carry it.
    if (s.App) name = "Vorna Zever " + s.Agent.substr(std::string_view(AppAgentPrefix).size());
    json d;
    d["id"] = std::to_string(s.ID);
    d["name"] = name;
    d["computer"] = s.Computer;
    d["ip"] = s.IP;
    d["since"] = Rfc3339(s.CreatedAt);
    d["lastSeen"] = Rfc3339(s.LastSeen);
    d["current"] = s.ID == c.S.ID;
    d["app"] = s.App;
    d["state"] = state;
    d["game"] = game;
    d["slot"] = s.App ? ++slot : 0;
    out.push_back(std::move(d));
  }
  return Response::Json(200, json{{"devices", out}});
}

// The caller's own session id is passed as the one to spare.
Response Service::logoutOthers(const Call& c) {
  if (core::Error e = store_.RevokeUserSessions(
          c.U.ID, c.S.ID,
          Revocation{now(), "logged_out", "Этот вход завершён с другого устройства."}))
    return internal(e);
  return Response::Json(200, json::object());
}

Response Service::me(const Call& c) {
  return Response::Json(
      200, json{{"user", json{{"email", c.U.Email}, {"createdAt", Rfc3339(c.U.CreatedAt)}}}});
}

// Checks the whole body before storing, so a bad field leaves the previous report as it was. A
// null "apps" counts as absent, while a null "running" is refused.
Response Service::activity(const Call& c) {
  const json& body = c.Body;
  auto game = text(body, "game");
  auto gameName = text(body, "gameName");
  if (!game || !gameName || game->size() > MaxTextBytes || gameName->size() > MaxTextBytes)
    return badRequest();
  Activity a;
  a.SessionID = c.S.ID;
  a.Game = *game;
  a.GameName = *gameName;
  if (auto it = body.find("running"); it != body.end()) {
    if (!it->is_boolean()) return badRequest();
    a.Running = it->get<bool>();
  }
  if (auto it = body.find("apps"); it != body.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > MaxApps) return badRequest();
    for (auto& x : *it) {
      if (!x.is_string() || x.get_ref<const std::string&>().size() > MaxTextBytes)
        return badRequest();
      a.Apps.push_back(x.get<std::string>());
    }
  }
  // Server time, so a wrong clock on the computer cannot make a report look fresh.
  a.At = now();
  if (core::Error e = store_.PutActivity(a)) return internal(e);
  return Response::Json(200, json::object());
}

}  // namespace vb::backend
