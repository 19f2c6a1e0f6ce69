// vorna-catalog [FILE]: writes the page's copy of the built-in catalogs (see catalog.h) to FILE,
// or to standard output. After changing internal/games or internal/apps:
//   build/default/bin/vorna-catalog cmd/gui/frontend/demo/catalog.json
#include "cmd/catalog/catalog.h"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  const std::string doc = vb::catalog::PageCatalog();
  if (argc < 2) {
    std::cout << doc;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << doc;
  out.close();
  if (!out) {
    std::fprintf(stderr, "vorna-catalog: не удалось записать %s\n", argv[1]);
    return 1;
  }
  return 0;
}
