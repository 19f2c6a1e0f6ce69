// The compiled-in catalogs as the page's demo controller reads them: the games (the visible
// list in page order, then the rest of the table) and the applications, as one JSON document.
// The program is the one source of these lists; the demo's copy (cmd/gui/frontend/demo/
// catalog.json) and the cover tool read what this writes, and catalog_test fails when the
// committed copy has drifted from the program's.
//
//   {"games": [Game…], "hidden": [Game…], "apps": [App…]}
//
// Thread safety: a pure function of the built-in tables.
#pragma once

#include <string>

namespace vb::catalog {

// The document, pretty-printed with two spaces and a final line feed.
std::string PageCatalog();

}  // namespace vb::catalog
