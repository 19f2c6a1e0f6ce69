/*
 * Turns the backend's JSON replies into typed records, and routes further into servers grouped for
 * display. The decoders share one pattern: check that the reply is an object, read its fields
 * through member, and turn any JSON exception into a single unreadable-reply error, so no
 * exception of that kind leaves them and no half-filled record is returned. Routes then go from
 * DecodeRoutes to groupRoutes, where one of three filters picks the list. ActivityReport works the
 * other way, building a request body and a comparison key.
 */
#include "internal/api/records.h"

#include "internal/core/base64.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace vb::api {

// A named error, so callers can tell an unusable ticket or key from a reply that could not be read
// at all.
const core::Error ErrBadTicketKey =
    core::Error::New("Сервер Vorna прислал повреждённый ключ доступа.");

namespace {

core::Error decodeError(const std::exception& e) {
  return core::Errorf("ответ сервера не читается: {}", e.what());
}

// A member of the expected type, or the default when the backend left it out; a member of
// another type fails the whole decode, as a typed decoder would.
template <class T>
T member(const json& j, const char* key, T def = T{}) {
  // find on a value that is not an object returns end(), so every field would quietly take its
  // default. That is why the decoders test is_object() first: without it an array reply would
  // decode as an empty record.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  return it->get<T>();
}

}  // namespace

// Reads the fixed 19-character date and time with sscanf, then the optional fraction and the zone
// by hand. Anything left over after the zone gives nullopt.
std::optional<core::WallTime> ParseTime(std::string_view s) {
  int y, mo, d, h, mi, sec, n = 0;
  const std::string str(s);
  // The widths in the format are upper limits, so "2026-1-01T00:00:00" also fills six fields, but
  // %n then reports 18. Requiring 19 rejects it and also guarantees that substr(19) stays in
  // range.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) !=
          6 ||
      n != 19) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    // Fraction digits are checked and dropped, so the result is in whole seconds. A dot with no
    // digit after it is refused.
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2) {
      return std::nullopt;
    }
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone is, and the offset is then taken away:
  // 03:00:00+03:00 less 10800 s is 00:00:00Z, and 23:30:00-00:30 plus 1800 s is midnight.
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
}

core::Result<Ticket> DecodeTicket(const json& reply) {
  std::string ticket, key, expires;
  try {
    if (!reply.is_object()) return core::Fail(core::Error::New("ответ сервера не читается"));
    ticket = member<std::string>(reply, "ticket");
    key = member<std::string>(reply, "key");
    expires = member<std::string>(reply, "expires");
  } catch (const json::exception& e) {
    return core::Fail(decodeError(e));
  }
  Ticket t;
  // A missing, null or empty time is not an error and leaves Expires at its zero value. A time
  // that is present but unreadable fails here, before the key is looked at.
  if (!expires.empty()) {
    auto at = ParseTime(expires);
    if (!at) {
      return core::Fail(core::Errorf("ответ сервера не читается: время {}", core::quote(expires)));
    }
    t.Expires = *at;
  }
  auto tb = core::Unbase64(ticket);
  auto kb = core::Unbase64(key);
  // The size test must come before the copy below, which writes kb->size() bytes into a fixed
  // array. A missing key ends here as well, since it does not give the needed length.
  if (!tb || !kb || kb->size() != t.Credentials.Key.size()) return core::Fail(ErrBadTicketKey);
  t.Credentials.Ticket = std::move(*tb);
  std::copy(kb->begin(), kb->end(), t.Credentials.Key.begin());
  return t;
}

core::Result<Routes> DecodeRoutes(const json& reply) {
  Routes out;
  try {
    if (!reply.is_object()) return core::Fail(core::Error::New("ответ сервера не читается"));
    // member returns a copy, and the loop keeps that temporary alive until it ends. One wrongly
    // typed field in any route fails the whole reply.
    for (const auto& r : member<json>(reply, "routes", json::array())) {
      Route x;
      x.ID = member<int64_t>(r, "id");
      x.Name = member<std::string>(r, "name");
      x.Group = member<std::string>(r, "group");
      x.Region = member<std::string>(r, "region");
      x.Exit = member<std::string>(r, "exit");
      x.Online = member<bool>(r, "online");
      x.Load = member<double>(r, "load");
      x.Purpose = member<std::string>(r, "purpose");
      for (const auto& e : member<json>(r, "entries", json::array())) {
        // Filled by position, so the order must follow the fields of RouteEntry: name, region,
        // address.
        x.Entries.push_back({member<std::string>(e, "name"), member<std::string>(e, "region"),
                             member<std::string>(e, "addr")});
      }
      out.Routes.push_back(std::move(x));
    }
    out.RuGameNets = member<std::vector<std::string>>(reply, "ruGameNets");
  } catch (const json::exception& e) {
    return core::Fail(decodeError(e));
  }
  return out;
}

// Unknown and empty purposes count as games, so each route passes exactly one of the three
// filters.
bool routesToServers(const Route& r) { return r.Purpose != "apps" && r.Purpose != "voice"; }
bool appRoutesToServers(const Route& r) { return r.Purpose == "apps"; }
bool voiceRoutesToServers(const Route& r) { return r.Purpose == "voice"; }

std::vector<settings::Server> groupRoutes(const std::vector<Route>& routes, RouteFilter filter) {
  std::vector<settings::Server> groups;
  // Holds positions in groups, not pointers, because push_back may move the elements.
  std::map<std::string, size_t> index;
  for (const auto& r : routes) {
    if (!filter(r)) continue;
    settings::Server node;
    node.ID = "route-" + std::to_string(r.ID);
    node.Name = r.Name;
    node.Region = r.Region;
    node.Exit = r.Exit;
    node.Load = r.Load;
    node.Offline = !r.Online;
    // The three lists run in parallel: index i describes the same entry in each.
    for (const auto& e : r.Entries) {
      node.Forwarders.push_back(e.Addr);
      node.ForwarderNames.push_back(e.Name);
      node.ForwarderRegions.push_back(e.Region);
    }
    const std::string key = r.Group.empty() ? r.Name : r.Group;
    // groups.size() is the position the new group is about to take; for a known key try_emplace
    // leaves the stored position alone.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      settings::Server g;
      g.ID = "group-" + key;
      g.Name = key;
      g.Region = r.Region;
      // Starts as true so that the AND below gives the right answer: the first online node turns
      // it false for good.
      g.Offline = true;
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    g.Offline = g.Offline && node.Offline;
    g.Nodes.push_back(std::move(node));
  }
  for (auto& g : groups) {
    // Runs after all nodes are in place, since the choice needs the full list. Only the path is
    // copied; the group keeps its own name, region and default load.
    const settings::Server pick = g.PickNode();
    g.Exit = pick.Exit;
    g.Forwarders = pick.Forwarders;
    g.ForwarderNames = pick.ForwarderNames;
    g.ForwarderRegions = pick.ForwarderRegions;
  }
  return groups;
}

core::Result<SessionReply> DecodeSession(const json& reply) {
  SessionReply s;
  try {
    if (!reply.is_object()) return core::Fail(core::Error::New("ответ сервера не читается"));
    s.Status = member<std::string>(reply, "status");
    s.Email = member<std::string>(reply, "email");
    s.Token = member<std::string>(reply, "token");
    // A missing user object is read as an empty one, so UserEmail is then empty and the decode
    // still succeeds.
    s.UserEmail = member<std::string>(member<json>(reply, "user", json::object()), "email");
  } catch (const json::exception& e) {
    return core::Fail(decodeError(e));
  }
  return s;
}

core::Result<Me> DecodeMe(const json& reply) {
  Me m;
  try {
    if (!reply.is_object()) return core::Fail(core::Error::New("ответ сервера не читается"));
    const json user = member<json>(reply, "user", json::object());
    m.Email = member<std::string>(user, "email");
    m.CreatedAt = member<std::string>(user, "createdAt");
  } catch (const json::exception& e) {
    return core::Fail(decodeError(e));
  }
  return m;
}

// GameName is left out, so two reports differing only in it share a key. The order of Apps counts:
// "a,b" and "b,a" are different keys.
std::string ActivityReport::Key() const {
  std::string apps;
  for (size_t i = 0; i < Apps.size(); ++i) {
    if (i) apps += ',';
    apps += Apps[i];
  }
  return Game + "|" + (Running ? "1" : "0") + "|" + apps;
}

json ActivityReport::ToJSON() const {
  json j = json::object();
  j["game"] = Game;
  j["gameName"] = GameName;
  j["running"] = Running;
  // Set before the loop so that an empty list is written as [] and not as null.
  j["apps"] = json::array();
  for (const auto& a : Apps) j["apps"].push_back(a);
  return j;
}

}  // namespace vb::api
