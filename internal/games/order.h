// Puts catalog entries into display order: one table defines the entries, a separate list of
// ids says which are shown and in what order. Shared by the game and application catalogs.
//
// Thread safety: a pure function.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

namespace vb::games {

// The entries of `table` named by `ids`, in the order of `ids`; an id without an entry is
// skipped.
template <class T>
std::vector<T> OrderByID(const std::vector<T>& table, std::initializer_list<std::string_view> ids) {
  std::vector<T> out;
  out.reserve(ids.size());
  for (std::string_view id : ids) {
    for (const T& e : table) {
      if (e.ID == id) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

}  // namespace vb::games
