/*
 * Builds the game catalog and serves it in three ways: the full table, the visible list and a
 * lookup by id. The rows are made once by buildTable, and Visible copies its choice of them out of
 * Table through OrderByID. Find searches those copies, so a row added to the table alone stays out
 * of reach of Find until its id is also put in the list in Visible. to_json writes one entry for
 * the page.
 */
#include "internal/games/games.h"

#include "internal/games/order.h"

#include <nlohmann/json.hpp>

namespace vb::games {

namespace {

// Six of the seven arguments are strings, so two swapped by mistake still compile; keep to the
// order of the parameters.
Game entry(std::string id, std::string name, std::string shortName, std::string genre,
           std::vector<std::string> processes, std::string accent, std::string background) {
  Game g;
  // Must come before the move of id below, which leaves that string with unspecified contents. For
  // "cs2" this gives "covers/cs2.jpg".
  g.Cover = "covers/" + id + ".jpg";
  g.ID = std::move(id);
  g.Name = std::move(name);
  g.Short = std::move(shortName);
  g.Genre = std::move(genre);
  g.Processes = std::move(processes);
  // Position carries the meaning: accent first, dark background second.
  g.Colors = {std::move(accent), std::move(background)};
  return g;
}

// PUBG's servers stand on both sides of the Russian border and its client picks them by name.
Game withPubgTraits(Game g) {
  g.Traits.ResolveViaExit = true;
  g.Traits.LobbyTCP = true;
  g.Traits.ExtraProcesses = true;
  g.Traits.RegionByServer = true;
  // Filled by position, Home then Preferred; the reverse order would compile too and swap the two
  // sides.
  g.Traits.Split = RegionSplit{"RU", "DE"};
  return g;
}

// Row order is what Table() returns. Keep ids unique: OrderByID stops at the first match, so a
// second row with the same id would never become visible.
std::vector<Game> buildTable() {
  return {
      entry("cs2", "Counter-Strike 2", "CS2", "Шутер", {"cs2.exe"}, "#f5a524", "#3b2a10"),
      entry("valorant", "VALORANT", "VAL", "Шутер", {"VALORANT-Win64-Shipping.exe"}, "#ff4655",
            "#2a0f14"),
      entry("dota2", "Dota 2", "D2", "MOBA", {"dota2.exe"}, "#d8392b", "#1c0b09"),
      entry("lol", "League of Legends", "LoL", "MOBA", {"League of Legends.exe"}, "#c8aa6e",
            "#0a1428"),
      entry("fortnite", "Fortnite", "FN", "Королевская битва",
            {"FortniteClient-Win64-Shipping.exe"}, "#7b5cff", "#120c33"),
      entry("apex", "Apex Legends", "APX", "Королевская битва", {"r5apex.exe", "r5apex_dx12.exe"},
            "#da292a", "#210808"),
      withPubgTraits(entry("pubg", "PUBG: Battlegrounds", "PUBG", "Королевская битва",
                           {"TslGame.exe"}, "#f2a900", "#231a05")),
      entry("warzone", "Call of Duty", "COD", "Шутер", {"cod.exe"}, "#9acd32", "#101a06"),
      entry("r6", "Rainbow Six Siege", "R6", "Шутер",
            {"RainbowSix.exe", "RainbowSix_Vulkan.exe", "RainbowSix_BE.exe"}, "#4aa3ff", "#08162a"),
      entry("overwatch", "Overwatch 2", "OW2", "Шутер", {"Overwatch.exe"}, "#fa9c1e", "#1d1407"),
      entry("marvel", "Marvel Rivals", "MR", "Шутер", {"Marvel-Win64-Shipping.exe"}, "#ffd23f",
            "#2b0b0b"),
      entry("deadlock", "Deadlock", "DL", "MOBA", {"deadlock.exe"}, "#b9a27a", "#14110c"),
      entry("rust", "Rust", "RST", "Выживание", {"RustClient.exe"}, "#cd412b", "#1a0e0b"),
      entry("tarkov", "Escape from Tarkov", "EFT", "Шутер", {"EscapeFromTarkov.exe"}, "#9a8866",
            "#121009"),
      entry("rocketleague", "Rocket League", "RL", "Спорт", {"RocketLeague.exe"}, "#1fa2ff",
            "#05142a"),
      entry("robrun", "ROB RUN", "RR", "Экшен", {"ROB RUN.exe"}, "#f2c230", "#1a1508"),
      entry("efootball", "eFootball", "eF", "Футбол", {"eFootball.exe"}, "#2fb4ff", "#07142a"),
      entry("arenabreakout", "Arena Breakout: Infinite", "ABI", "Шутер", {"UAGame.exe"}, "#d9a441",
            "#16130c"),
      entry("wow", "World of Warcraft", "WoW", "RPG", {"Wow.exe", "WowClassic.exe"}, "#e8b648",
            "#0e1630"),
      entry("cs16", "Counter-Strike 1.6", "1.6", "Шутер", {"hl.exe"}, "#c9a24a", "#14120c"),
      entry("wot", "Мир танков / WoT", "WoT", "Танки", {"WorldOfTanks.exe"}, "#e8a33d", "#1c1408"),
      entry("gta5", "GTA Online", "GTA", "Экшен", {"GTA5.exe", "GTA5_Enhanced.exe"}, "#5fbf5f",
            "#0c1a0c"),
      entry("warframe", "Warframe", "WF", "Экшен", {"Warframe.x64.exe"}, "#d4c38a", "#121826"),
      entry("bloodstrike", "Blood Strike", "BS", "Шутер", {"BloodStrike.exe"}, "#e8343a",
            "#1a0a0b"),
      entry("wardogs", "WARDOGS", "WD", "Шутер", {"WardogsClient-Win64-Shipping.exe"}, "#f2b33d",
            "#141618"),
      entry("arcraiders", "ARC Raiders", "ARC", "Шутер", {"PioneerGame.exe"}, "#f0e4c8", "#11132a"),
      entry("bf6", "Battlefield 6", "BF6", "Шутер", {"bf6.exe", "bf6event.exe"}, "#ff7a1a",
            "#15120e"),
      entry("fc27", "EA SPORTS FC 26/27", "FC", "Футбол", {"FC27.exe", "FC26.exe"}, "#3ad17f",
            "#0b1a14"),
      entry("genshin", "Genshin Impact", "GI", "RPG", {"GenshinImpact.exe"}, "#7fd1d8", "#101a2a"),
  };
}

}  // namespace

// nlohmann::json finds this function by its name and the namespace of Game, which is why it sits
// outside the unnamed namespace and why a Game converts to JSON by plain assignment.
void to_json(nlohmann::ordered_json& j, const Game& g) {
  // Starts from an empty object, so nothing j held before survives. ordered_json keeps insertion
  // order, so the assignments below fix the order of the keys.
  j = nlohmann::ordered_json::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["short"] = g.Short;
  j["genre"] = g.Genre;
  j["processes"] = g.Processes;
  j["colors"] = g.Colors;
  if (!g.Cover.empty()) j["cover"] = g.Cover;
  j["custom"] = g.Custom;
}

// A local static is built on the first call, under the language's own guard against concurrent
// first use. Visible can therefore call this at any moment and find the table complete.
const std::vector<Game>& Table() {
  static const std::vector<Game> table = buildTable();
  return table;
}

// Holds copies, so the address of a visible game differs from that of its row in Table(); compare
// games by ID, not by pointer. An id below that matches no row is skipped without an error, and
// the list just comes out shorter.
const std::vector<Game>& Visible() {
  static const std::vector<Game> visible =
      OrderByID(Table(), {"cs2", "pubg", "valorant", "dota2", "arcraiders", "bf6", "fc27", "gta5",
                          "wardogs", "bloodstrike", "rocketleague", "wot", "robrun", "fortnite",
                          "efootball", "arenabreakout", "wow", "cs16"});
  return visible;
}

const Game* Find(std::string_view id) {
  // The reference matters: with a copy as loop variable, the returned pointer would dangle.
  for (const Game& g : Visible()) {
    // An exact, case-sensitive match: "pubg" is found, "PUBG" is not.
    if (g.ID == id) return &g;
  }
  return nullptr;
}

}  // namespace vb::games
