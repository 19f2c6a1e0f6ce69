// The compiled-in application catalog: browsers, a messenger and the voice chat whose traffic
// can be tunnelled beside a game. `Heavy` applications go through the browser session, `Voice`
// ones through the voice session, the rest through the game's own tunnel.
//
//   for (const auto& a : apps::List()) ...        // 9 applications, display order
//   if (const apps::App* a = apps::Find(id)) ...
//   nlohmann::ordered_json j = *a;                // keys id, name, short, processes, color, ...
//
// A process entry is a bare executable name ("chrome.exe") or a tail of the executable's path
// written with backslashes ("Yandex\YandexBrowser\Application\browser.exe"), for programs whose
// file name alone is too common to tell them apart.
//
// Thread safety: built once on first use and never changed; read from any thread. Find's
// pointer stays valid for the life of the program.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vb::apps {

struct App {
  std::string ID;
  std::string Name;
  std::string Short;  // one or two letters for the icon
  std::vector<std::string> Processes;
  std::string Color;    // "#rrggbb"
  bool Custom = false;  // false for every catalog entry
  bool Heavy = false;   // tunnelled in the browser session
  bool Voice = false;   // tunnelled in the voice session
  bool operator==(const App&) const = default;
};

// JSON keys in this order: id, name, short, processes, color, custom, heavy, voice.
void to_json(nlohmann::ordered_json& j, const App& a);

// The applications in the order shown to the user.
const std::vector<App>& List();
// The application with that id, or nullptr.
const App* Find(std::string_view id);

}  // namespace vb::apps
