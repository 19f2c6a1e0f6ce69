/*
 * Builds one indented JSON text from the built-in tables, listing apart the games that games::Find
 * does not return, so that none of the table is dropped.
 */
#include "cmd/catalog/catalog.h"

#include "internal/apps/apps.h"
#include "internal/games/games.h"

#include <nlohmann/json.hpp>

namespace vb::catalog {

std::string PageCatalog() {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["games"] = games::Visible();
  doc["hidden"] = nlohmann::ordered_json::array();
  for (const auto& g : games::Table()) {
    if (games::Find(g.ID) == nullptr) doc["hidden"].push_back(g);
  }
  doc["apps"] = apps::List();
  return doc.dump(2) + "\n";
}

}  // namespace vb::catalog
