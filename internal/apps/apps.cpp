/*
 * Holds the table of known applications and gives read access to it. buildTable makes the entries,
 * List puts them in display order once and keeps them for the life of the program, and Find
 * searches that same list, so its pointers stay valid. The JSON form is written field by field.
 */
#include "internal/apps/apps.h"

#include "internal/games/order.h"

#include <nlohmann/json.hpp>

namespace vb::apps {

namespace {

enum class Kind { Voice, Heavy };

// Taking one Kind in place of two flags means an entry is either Heavy or Voice, never both or
// neither.
App entry(std::string id, std::string name, std::string shortName, std::string process,
          std::string color, Kind kind) {
  App a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Short = std::move(shortName);
  a.Processes = {std::move(process)};
  a.Color = std::move(color);
  a.Heavy = kind == Kind::Heavy;
  a.Voice = kind == Kind::Voice;
  return a;
}

std::vector<App> buildTable() {
  return {
      entry("discord", "Discord", "Ds", "Discord.exe", "#5865f2", Kind::Voice),
      entry("chrome", "Google Chrome", "Ch", "chrome.exe", "#4285f4", Kind::Heavy),
      entry("msedge", "Microsoft Edge", "Ed", "msedge.exe", "#0078d7", Kind::Heavy),
      // browser.exe alone is too common a name; the path tail pins it to Yandex's browser.
      entry("yandex", "Яндекс Браузер", "Я", "Yandex\\YandexBrowser\\Application\\browser.exe",
            "#fc3f1d", Kind::Heavy),
      entry("firefox", "Firefox", "Ff", "firefox.exe", "#ff7139", Kind::Heavy),
      entry("opera", "Opera / Opera GX", "Op", "opera.exe", "#ff1b2d", Kind::Heavy),
      entry("brave", "Brave", "Br", "brave.exe", "#fb542b", Kind::Heavy),
      entry("thorium", "Thorium", "Th", "thorium.exe", "#4f8ef7", Kind::Heavy),
      entry("telegram", "Telegram", "Tg", "Telegram.exe", "#26a5e4", Kind::Heavy),
  };
}

}  // namespace

// Found by the JSON library through argument-dependent lookup, so it has to stay in App's
// namespace. ordered_json keeps insertion order, which makes the order of these lines the order of
// the keys.
void to_json(nlohmann::ordered_json& j, const App& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["short"] = a.Short;
  j["processes"] = a.Processes;
  j["color"] = a.Color;
  j["custom"] = a.Custom;
  j["heavy"] = a.Heavy;
  j["voice"] = a.Voice;
}

const std::vector<App>& List() {
  // A local static is initialised once even when several threads call first. The order list
  // repeats the ids of buildTable, so adding or renaming an entry means changing both.
  static const std::vector<App> list =
      games::OrderByID(buildTable(), {"discord", "chrome", "msedge", "yandex", "firefox", "opera",
                                      "brave", "thorium", "telegram"});
  return list;
}

const App* Find(std::string_view id) {
  for (const App& a : List()) {
    // The match is exact, including case: "Discord" does not find "discord".
    if (a.ID == id) return &a;
  }
  return nullptr;
}

}  // namespace vb::apps
