/*
 * Checks the record decoders, the time parser, the grouping of routes and the activity report on
 * values held in memory, with no server involved. Tickets and times are run from tables, since
 * their rules are mostly about what to refuse. The grouping tests build routes with a small helper
 * whose values all follow from the id, which lets an assertion show which route a value came from.
 * The remaining tests parse literal JSON and cover absent, null and wrongly typed members.
 */
#include "internal/api/records.h"

#include "internal/core/base64.h"

#include <gtest/gtest.h>

namespace vb::api {
namespace {

// n equal bytes in standard base64, so a row can state the decoded length directly.
std::string b64(size_t n, uint8_t fill) { return core::Base64(std::vector<uint8_t>(n, fill)); }

TEST(DecodeTicket, KeyMustBe32BytesOfStandardBase64) {
  const auto at = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  // The two flags give three outcomes: decoded, refused with ErrBadTicketKey, and refused as
  // unreadable when both are false. The row in the URL alphabet fills the key with 0xfb because
  // three such bytes encode as "-_v7" there and "+/v7" in the standard alphabet; the key has the
  // right length, so only the alphabet can make it fail.
  struct Case {
    const char* name;
    json reply;
    bool bad;  // ErrBadTicketKey
    bool ok;
  } cases[] = {
      {"good",
       {{"ticket", b64(40, 7)}, {"key", b64(32, 9)}, {"expires", "2026-01-01T00:00:00Z"}},
       false,
       true},
      {"31-byte key",
       {{"ticket", b64(40, 7)}, {"key", b64(31, 9)}, {"expires", "2026-01-01T00:00:00Z"}},
       true,
       false},
      {"33-byte key", {{"ticket", b64(40, 7)}, {"key", b64(33, 9)}}, true, false},
      {"ticket not base64", {{"ticket", "***"}, {"key", b64(32, 9)}}, true, false},
      {"key in the URL alphabet",
       {{"ticket", b64(40, 7)}, {"key", core::Base64URL(std::vector<uint8_t>(32, 0xfb))}},
       true,
       false},
      {"key missing", {{"ticket", b64(40, 7)}}, true, false},
      {"expires not a time",
       {{"ticket", b64(40, 7)}, {"key", b64(32, 9)}, {"expires", "soon"}},
       false,
       false},
      {"ticket not a text", {{"ticket", 5}, {"key", b64(32, 9)}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = DecodeTicket(c.reply);
    EXPECT_EQ(static_cast<bool>(t), c.ok);
    // Only the first row decodes, so the expected bytes and time are written out here and not kept
    // in the table. A second good row would have to use the same values.
    if (t) {
      EXPECT_EQ(t->Credentials.Ticket, std::vector<uint8_t>(40, 7));
      EXPECT_EQ(t->Credentials.Key,
                (std::array<uint8_t, 32>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                         9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
      EXPECT_TRUE(t->Credentials.PSK.empty());
      EXPECT_EQ(t->Expires, at);
    } else {
      // A ticket of the wrong type and an unreadable time must not be reported as a damaged key.
      EXPECT_EQ(t.error().is(ErrBadTicketKey), c.bad) << t.error().text();
    }
  }
  EXPECT_EQ(ErrBadTicketKey.text(), "Сервер Vorna прислал повреждённый ключ доступа.");
}

TEST(ParseTime, Rfc3339Forms) {
  // The instant 2026-01-01T00:00:00Z. The four accepted rows all name it: 03:00 at +03:00 and
  // 23:30 the day before at -00:30 are the same moment, and the nine-digit fraction is dropped.
  const auto base = std::chrono::system_clock::from_time_t(1767225600);
  struct Case {
    const char* text;
    std::optional<core::WallTime> want;
  } cases[] = {
      {"2026-01-01T00:00:00Z", base},
      {"2026-01-01T00:00:00.123456789Z", base},
      {"2026-01-01T03:00:00+03:00", base},
      {"2025-12-31T23:30:00-00:30", base},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals covers both kinds of row: a refused text must give nullopt, and not some
    // default time.
    EXPECT_EQ(ParseTime(c.text), c.want);
  }
}

Route route(int64_t id, std::string name, std::string group, bool online, double load = 0,
            std::string purpose = "") {
  Route r;
  r.ID = id;
  r.Name = std::move(name);
  r.Group = std::move(group);
  r.Region = "R" + std::to_string(id);
  r.Exit = "10.0.0." + std::to_string(id) + ":443";
  r.Online = online;
  r.Load = load;
  r.Purpose = std::move(purpose);
  r.Entries = {{"fw" + std::to_string(id), "F" + std::to_string(id),
                "10.1.0." + std::to_string(id) + ":443"}};
  return r;
}

TEST(GroupRoutes, GroupsInOrderOfFirstAppearance) {
  // Routes 1 and 3 share group A with B between them, so the order A, B, X shows that a later
  // member joins its group without moving it.
  auto g = groupRoutes({route(1, "a1", "A", true), route(2, "b1", "B", false),
                        route(3, "a2", "A", false), route(4, "X", "", false)},
                       routesToServers);
  // Must be an ASSERT, as the lines below index into the result.
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].ID, "group-A");
  EXPECT_EQ(g[0].Name, "A");
  EXPECT_EQ(g[0].Region, "R1") << "the first route's region";
  ASSERT_EQ(g[0].Nodes.size(), 2u);
  EXPECT_EQ(g[0].Nodes[0].ID, "route-1");
  EXPECT_EQ(g[0].Nodes[1].ID, "route-3");
  EXPECT_FALSE(g[0].Offline) << "one online node makes the group online";
  EXPECT_EQ(g[1].ID, "group-B");
  EXPECT_EQ(g[1].Nodes.size(), 1u);
  EXPECT_TRUE(g[1].Offline) << "every node offline";
  EXPECT_EQ(g[2].ID, "group-X") << "an empty group takes the route's name";

  // Route 3 is offline while its group is online, which shows that a node keeps its own state and
  // its own path.
  const auto& n = g[0].Nodes[1];
  EXPECT_EQ(n.Name, "a2");
  EXPECT_EQ(n.Region, "R3");
  EXPECT_EQ(n.Exit, "10.0.0.3:443");
  EXPECT_TRUE(n.Offline);
  EXPECT_EQ(n.Forwarders, std::vector<std::string>{"10.1.0.3:443"});
  EXPECT_EQ(n.ForwarderNames, std::vector<std::string>{"fw3"});
  EXPECT_EQ(n.ForwarderRegions, std::vector<std::string>{"F3"});
  EXPECT_TRUE(n.PSK.empty());
}

TEST(GroupRoutes, GroupCarriesThePickedNodesPathButKeepsItsOwnName) {
  // The offline route has the lowest load, 0.0, so choosing by load alone would pick it. The
  // expected node is the second: online, and at 0.30 less busy than 0.95.
  auto g = groupRoutes({route(1, "busy", "G", true, 0.95), route(2, "calm", "G", true, 0.30),
                        route(3, "down", "G", false, 0.0)},
                       routesToServers);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Exit, "10.0.0.2:443");
  EXPECT_EQ(g[0].Forwarders, std::vector<std::string>{"10.1.0.2:443"});
  EXPECT_EQ(g[0].ForwarderNames, std::vector<std::string>{"fw2"});
  EXPECT_EQ(g[0].Name, "G");
  EXPECT_EQ(g[0].Region, "R1");
  // The picked node's 0.30 is not copied; the group's load stays at its default.
  EXPECT_EQ(g[0].Load, 0);
}

TEST(GroupRoutes, PurposesSortRoutesIntoTheThreeLists) {
  // The routes have no group, so each becomes a group named after itself. The purpose "other"
  // matches none of the known words and has to land among the games.
  std::vector<Route> all = {route(1, "g", "", true, 0, ""), route(2, "o", "", true, 0, "other"),
                            route(3, "a", "", true, 0, "apps"),
                            route(4, "v", "", true, 0, "voice")};
  struct Case {
    const char* name;
    RouteFilter filter;
    std::vector<std::string> ids;
  } cases[] = {
      {"games", routesToServers, {"group-g", "group-o"}},
      {"browsers", appRoutesToServers, {"group-a"}},
      {"voice", voiceRoutesToServers, {"group-v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& s : groupRoutes(all, c.filter)) ids.push_back(s.ID);
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_TRUE(groupRoutes({}, routesToServers).empty());
}

// The first route sets every field, while the second has only an id and a name and so shows the
// defaults.
TEST(DecodeRoutes, ReadsEveryMemberAndKeepsOrder) {
  auto r = DecodeRoutes(json::parse(R"({
    "routes": [{"id": 9007199254740993, "name": "Франкфурт", "group": "DE", "region": "DE",
                "exit": "de.example:443", "online": true, "load": 0.25, "purpose": "voice",
                "entries": [{"name": "Москва", "region": "RU", "addr": "ru.example:443"}]},
               {"id": 2, "name": "b"}],
    "ruGameNets": ["5.6.0.0/16"]})"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Routes.size(), 2u);
  const auto& a = r->Routes[0];
  // This id is 2^53 + 1, which a double cannot hold; reading it through one would give ...992.
  EXPECT_EQ(a.ID, 9007199254740993);
  EXPECT_EQ(a.Name, "Франкфурт");
  EXPECT_EQ(a.Exit, "de.example:443");
  EXPECT_TRUE(a.Online);
  EXPECT_DOUBLE_EQ(a.Load, 0.25);
  EXPECT_EQ(a.Purpose, "voice");
  ASSERT_EQ(a.Entries.size(), 1u);
  EXPECT_EQ(a.Entries[0].Addr, "ru.example:443");
  EXPECT_EQ(r->Routes[1].Purpose, "");
  EXPECT_EQ(r->RuGameNets, std::vector<std::string>{"5.6.0.0/16"});

  // null is treated like a missing member for both lists, so the reply decodes to empty lists and
  // is not refused.
  auto none = DecodeRoutes(json::parse(R"({"routes": null, "ruGameNets": null})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Routes.empty());
  EXPECT_TRUE(none->RuGameNets.empty());
  // A text where a number is expected fails the whole reply; the route is not skipped.
  EXPECT_FALSE(DecodeRoutes(json::parse(R"({"routes": [{"id": "x"}]})")));
}

// The address as typed and the address in the user object differ in case here, so mixing up the
// two fields would be noticed.
TEST(DecodeSession, UserEmailIsKeptApart) {
  auto s = DecodeSession(json::parse(
      R"({"status":"ok","email":"Typed@Mail.ru","token":"t","user":{"email":"typed@mail.ru"}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "ok");
  EXPECT_EQ(s->Email, "Typed@Mail.ru");
  EXPECT_EQ(s->Token, "t");
  EXPECT_EQ(s->UserEmail, "typed@mail.ru");
  // A reply may carry a status alone; the token and the user's address are then empty and the
  // decode still succeeds.
  auto v = DecodeSession(json::parse(R"({"status":"verify"})"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Token.empty());
  EXPECT_TRUE(v->UserEmail.empty());
}

TEST(ActivityReport, KeyAndBody) {
  ActivityReport r{"cs2", "Counter-Strike 2", true, {"Discord", "Google Chrome"}};
  EXPECT_EQ(r.Key(), "cs2|1|Discord,Google Chrome");
  // Compared as text, so the order of the members matters as well as their values.
  EXPECT_EQ(
      r.ToJSON().dump(),
      R"({"game":"cs2","gameName":"Counter-Strike 2","running":true,"apps":["Discord","Google Chrome"]})");
  // A default report still gives a well-formed key with both separators, and its empty list is
  // written as [].
  ActivityReport custom;
  EXPECT_EQ(custom.Key(), "|0|");
  EXPECT_EQ(custom.ToJSON().dump(), R"({"game":"","gameName":"","running":false,"apps":[]})");
}

}  // namespace
}  // namespace vb::api
