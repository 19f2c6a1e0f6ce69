/*
 * Turns one positional element of the page's JSON arguments into a C++ value, one overload per
 * parameter type, answering false when the element is absent or of another kind.
 */
#include "cmd/gui/binder.h"

namespace vb::gui {

bool argFrom(const nlohmann::json& a, size_t i, std::string& out) {
  // The array and range checks come before a[i], since indexing a const JSON value past its end is
  // undefined.
  if (!a.is_array() || a.size() <= i || !a[i].is_string()) return false;
  out = a[i].get<std::string>();
  return true;
}

bool argFrom(const nlohmann::json& a, size_t i, bool& out) {
  if (!a.is_array() || a.size() <= i || !a[i].is_boolean()) return false;
  out = a[i].get<bool>();
  return true;
}

bool argFrom(const nlohmann::json& a, size_t i, settings::CustomGame& out) {
  if (!a.is_array() || a.size() <= i || !a[i].is_object()) return false;
  const auto& o = a[i];
  if (o.contains("id") && o["id"].is_string()) out.ID = o["id"].get<std::string>();
  if (o.contains("name") && o["name"].is_string()) out.Name = o["name"].get<std::string>();
  if (o.contains("processes") && o["processes"].is_array()) {
    for (const auto& p : o["processes"]) {
      // [5, "game.exe"] appends just "game.exe".
      if (p.is_string()) out.Processes.push_back(p.get<std::string>());
    }
  }
  return true;
}

}  // namespace vb::gui
