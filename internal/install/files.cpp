/*
 * Reads a file into a string in binary chunks of 4096 bytes, returning nothing when the file
 * cannot be opened.
 */
#include "internal/install/files.h"

#include <fstream>

namespace vb::install {

std::optional<std::string> readFile(const std::string& path, size_t cap) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string s;
  char buf[4096];
  while (s.size() < cap && (f.read(buf, sizeof buf), f.gcount() > 0)) {
    s.append(buf, static_cast<size_t>(f.gcount()));
  }
  return s;
}

}  // namespace vb::install
