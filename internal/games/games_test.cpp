/*
 * Pins down the catalog's contents and the rules its rows must follow. Both orders are compared
 * with full lists of ids, so adding, removing or moving a game means changing this test as well.
 * The other tests check the form of each row, the exact JSON text, lookup by id, and how OrderByID
 * treats unknown and repeated ids.
 */
#include "internal/games/games.h"

#include "internal/games/order.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

namespace vb::games {
namespace {

// Reduces a list to its ids, so that a failed comparison prints short names in order.
std::vector<std::string> ids(const std::vector<Game>& list) {
  std::vector<std::string> out;
  for (const auto& g : list) out.push_back(g.ID);
  return out;
}

TEST(GameCatalog, TableAndVisibleOrder) {
  EXPECT_EQ(ids(Table()),
            (std::vector<std::string>{
                "cs2",     "valorant",   "dota2",        "lol",       "fortnite",  "apex",
                "pubg",    "warzone",    "r6",           "overwatch", "marvel",    "deadlock",
                "rust",    "tarkov",     "rocketleague", "robrun",    "efootball", "arenabreakout",
                "wow",     "cs16",       "wot",          "gta5",      "warframe",  "bloodstrike",
                "wardogs", "arcraiders", "bf6",          "fc27",      "genshin"}));
  EXPECT_EQ(ids(Visible()), (std::vector<std::string>{
                                "cs2", "pubg", "valorant", "dota2", "arcraiders", "bf6", "fc27",
                                "gta5", "wardogs", "bloodstrike", "rocketleague", "wot", "robrun",
                                "fortnite", "efootball", "arenabreakout", "wow", "cs16"}));
}

TEST(GameCatalog, EveryEntryWellFormed) {
  const std::regex color("#[0-9a-f]{6}"), id("[a-z0-9]+");
  std::set<std::string> seen;
  for (const auto& g : Table()) {
    SCOPED_TRACE(g.ID);
    // insert reports false in second when the id is already in the set.
    EXPECT_TRUE(seen.insert(g.ID).second) << "duplicate id";
    EXPECT_TRUE(std::regex_match(g.ID, id));
    EXPECT_FALSE(g.Name.empty());
    EXPECT_FALSE(g.Short.empty());
    EXPECT_FALSE(g.Genre.empty());
    // ASSERT rather than EXPECT: with a wrong count, the loop below could pass on an empty list.
    // The same goes for Processes.
    ASSERT_EQ(g.Colors.size(), 2u);
    for (const auto& c : g.Colors) EXPECT_TRUE(std::regex_match(c, color)) << c;
    ASSERT_FALSE(g.Processes.empty());
    for (const auto& p : g.Processes) EXPECT_TRUE(p.ends_with(".exe")) << p;
    EXPECT_EQ(g.Cover, "covers/" + g.ID + ".jpg");
    EXPECT_FALSE(g.Custom);
    // The conversion goes through to_json, so this also covers the cover and custom keys for each
    // row.
    nlohmann::ordered_json j = g;
    EXPECT_TRUE(j.contains("cover"));
    EXPECT_EQ(j["custom"], false);
  }
}

TEST(GameCatalog, JSONForm) {
  const Game* pubg = Find("pubg");
  ASSERT_NE(pubg, nullptr);
  // Comparing the dumped text checks key order too, which comparing JSON values might not show.
  // PUBG is a good subject because its Traits are set, and they must not appear here.
  EXPECT_EQ(nlohmann::ordered_json(*pubg).dump(),
            R"({"id":"pubg","name":"PUBG: Battlegrounds","short":"PUBG",)"
            R"("genre":"Королевская битва","processes":["TslGame.exe"],)"
            R"("colors":["#f2a900","#231a05"],"cover":"covers/pubg.jpg","custom":false})");
  // A copy, since the catalog is const; clearing Cover reaches the branch that no table row takes.
  Game bare = *pubg;
  bare.Cover.clear();
  EXPECT_FALSE(nlohmann::ordered_json(bare).contains("cover"));
}

TEST(GameCatalog, FindOffersVisibleGamesOnly) {
  struct Case {
    const char* id;
    bool found;
  };
  // "lol" and "genshin" are rows of the table but not in the visible list, "PUBG" differs from a
  // real id by letter case, and "" matches no id.
  const Case cases[] = {{"cs2", true},      {"cs16", true},  {"lol", false},
                        {"genshin", false}, {"PUBG", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Game* g = Find(c.id);
    EXPECT_EQ(g != nullptr, c.found);
    if (g) {
      EXPECT_EQ(g->ID, c.id);
    }
  }
  const Game* wot = Find("wot");
  ASSERT_NE(wot, nullptr);
  EXPECT_EQ(wot->Name, "Мир танков / WoT");
  EXPECT_EQ(Find("r6"), nullptr);
  // Index 8 counts from 0 in table order, so a row inserted before "r6" breaks this line. The row
  // is still there although Find does not offer it.
  EXPECT_EQ(
      Table()[8].Processes,
      (std::vector<std::string>{"RainbowSix.exe", "RainbowSix_Vulkan.exe", "RainbowSix_BE.exe"}));
}

// The result follows the ids, not the table: "wow" comes before "cs2". An id named twice yields
// two copies, since nothing removes duplicates.
TEST(CatalogOrder, SkipsUnknownIDs) {
  EXPECT_EQ(ids(OrderByID(Table(), {"nope", "wow", "", "cs2", "wow"})),
            (std::vector<std::string>{"wow", "cs2", "wow"}));
}

}  // namespace
}  // namespace vb::games
