// The compiled-in game catalog: a table of every game the program knows, and the visible list —
// the games the page offers and that selections are checked against, in the page's order.
// Entries left out of the visible list (League of Legends, for one) cannot be selected.
//
//   for (const auto& g : games::Visible()) ...    // 18 games, page order
//   if (const games::Game* g = games::Find(id))   // visible games only
//   nlohmann::ordered_json j = *g;                // keys id, name, short, genre, processes, ...
//   if (g->Traits.Split) ...                       // what sets the game apart, as data
//
// Thread safety: the lists are built once on first use and never change; read them from any
// thread. Find's pointer stays valid for the life of the program.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb::games {

// The automatic second exit of a game whose servers sit on both sides of a border: traffic to
// the home region's networks and traffic to the rest of the world leave through exits on
// different sides.
struct RegionSplit {
  std::string Home;       // region code of the side the networks are listed for ("RU")
  std::string Preferred;  // of the other side's routes, the last one in this region wins ("DE")
  bool operator==(const RegionSplit&) const = default;
};

// What sets a game apart from the rest; every member is off for most games. The controller
// reads these and never asks which game it is.
struct Traits {
  // The client finds its servers by name, region by region: its DNS goes through the exit and
  // the resolver's cache is flushed when its session starts.
  bool ResolveViaExit = false;
  // Its TCP is the lobby's and follows the lobby switch (pubgLobby) instead of tunnelTCP.
  bool LobbyTCP = false;
  // The build may name more of its programs (anti-cheat helpers) to capture with it.
  bool ExtraProcesses = false;
  // The page lets the chosen server decide the region (regionByServer).
  bool RegionByServer = false;
  std::optional<RegionSplit> Split;  // none: no automatic second exit
  bool operator==(const Traits&) const = default;
};

struct Game {
  std::string ID;  // stable, lower case; what settings store as selectedGame
  std::string Name;
  std::string Short;  // label for small tiles
  std::string Genre;
  std::vector<std::string> Processes;  // executable names of the game's client
  std::vector<std::string> Colors;     // two: accent and dark background, "#rrggbb"
  std::string Cover;                   // "covers/<id>.jpg" inside the page files
  bool Custom = false;                 // false for every catalog game
  games::Traits Traits;                // not part of the page's JSON
  bool operator==(const Game&) const = default;
};

// JSON keys in this order: id, name, short, genre, processes, colors, cover (left out when
// empty), custom.
void to_json(nlohmann::ordered_json& j, const Game& g);

// Every known game, in table order (29 entries).
const std::vector<Game>& Table();
// The games offered to the user, in the order shown (18 entries).
const std::vector<Game>& Visible();
// The visible game with that id, or nullptr.
const Game* Find(std::string_view id);

}  // namespace vb::games
