// The backend's records as the program uses them: the access ticket reply, the relay routes and
// what they become as servers, the sign-in reply and the activity report.
//
//   auto t = api::DecodeTicket(reply);                  // ErrBadTicketKey for an unusable key
//   auto routes = api::DecodeRoutes(reply);
//   auto games = api::groupRoutes(routes->Routes, api::routesToServers);
//
// Thread safety: pure functions.
#pragma once

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/protocol/credentials.h"
#include "internal/settings/settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vb::api {

// A ticket reply whose ticket or key does not decode, or whose key is not 32 bytes:
// "Сервер Vorna прислал повреждённый ключ доступа."
extern const core::Error ErrBadTicketKey;

struct Ticket {
  protocol::Credentials Credentials;  // ticket mode: no pre-shared key
  core::WallTime Expires{};           // the zero time when the backend sent none
};
// POST /api/ticket: {"ticket": base64, "key": base64 of 32 bytes, "expires": RFC 3339}.
core::Result<Ticket> DecodeTicket(const json& reply);

struct RouteEntry {
  std::string Name, Region, Addr;
};
struct Route {
  int64_t ID = 0;
  std::string Name, Group, Region, Exit;
  bool Online = false;
  double Load = 0;
  std::string Purpose;  // "apps": browsers, "voice": the voice application, else games
  std::vector<RouteEntry> Entries;
};
struct Routes {
  std::vector<Route> Routes;
  std::vector<std::string> RuGameNets;
};
// GET /api/routes.
core::Result<Routes> DecodeRoutes(const json& reply);

using RouteFilter = bool (*)(const Route&);
bool routesToServers(const Route& r);
bool appRoutesToServers(const Route& r);
bool voiceRoutesToServers(const Route& r);

// Routes that pass `filter`, as groups (by `group`, else by name) in order of first appearance;
// each group is usable as a server: it carries the path of the node PickNode chooses, and is
// offline only when all its nodes are.
std::vector<settings::Server> groupRoutes(const std::vector<Route>& routes, RouteFilter filter);

// The reply of every sign-in step.
struct SessionReply {
  std::string Status, Email, Token;
  std::string UserEmail;  // user.email: the account's own spelling
};
core::Result<SessionReply> DecodeSession(const json& reply);

// GET /api/me.
struct Me {
  std::string Email;
  std::string CreatedAt;  // as the backend wrote it (RFC 3339)
};
core::Result<Me> DecodeMe(const json& reply);

// The body of POST /api/activity.
struct ActivityReport {
  std::string Game, GameName;
  bool Running = false;
  std::vector<std::string> Apps;
  // What makes two reports the same: game|1 or 0|apps joined with ",".
  std::string Key() const;
  json ToJSON() const;  // apps is a list, empty rather than null
};

// RFC 3339 ("2025-01-02T03:04:05Z", an optional fraction, "Z" or an offset).
std::optional<core::WallTime> ParseTime(std::string_view s);

}  // namespace vb::api
