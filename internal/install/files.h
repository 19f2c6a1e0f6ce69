// File helpers of the install package: capped reads, and writes that never leave half a file.
// Thread safety: no shared state.
#pragma once

#include "internal/core/error.h"
#include "internal/core/file.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vb::install {

// The file's bytes (at most `cap`), or nothing when it cannot be opened.
inline std::optional<std::string> readFile(const std::string& path, size_t cap = 1 << 20) {
  return core::ReadCapped(AT_FDCWD, path.c_str(), cap);
}

// An installed file (a unit, a menu entry, the record) replaced whole, so a crash never leaves
// half a file that the system would then read. Folders made for it are readable by all.
inline core::Error writeInstalled(const std::string& path, std::string_view data, mode_t mode) {
  return core::WriteFileAtomic(path, data, mode, 0755);
}

}  // namespace vb::install
