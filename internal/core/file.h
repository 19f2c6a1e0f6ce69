// Files read and written whole: capped reads (for /proc and other files whose size cannot be
// trusted), folders created with chosen rights, and atomic replacement (temp file, fsync,
// rename) so that a crash never leaves half a file for the next reader.
//
// Errors read "<action> <path>: <reason>" with the reason in Russian for the errors a user is
// likely to meet, e.g. "запись /x/settings.json.tmp: нет доступа": they reach the user through
// the program's messages.
//
// Thread safety: no shared state.
#pragma once

#include "internal/core/error.h"

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb::core {

// The error of a failed system call on a file: "<action> <path>: <reason of errno>".
Error FileError(std::string_view action, std::string_view path, int err);

// The whole file; std::nullopt when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path);

// At most `cap` bytes of `path` (relative to the open folder `dirfd`, or AT_FDCWD), read until
// its end: /proc files report size 0. Nothing when it cannot be opened. `overCap`, when given,
// tells whether the file held more than `cap` bytes (the rest is not read).
std::optional<std::string> ReadCapped(int dirfd, const char* path, size_t cap,
                                      bool* overCap = nullptr);

// Creates `dir` and its missing parents with `mode`. Existing folders keep their rights.
Error MkdirAll(const std::string& dir, mode_t mode = 0700);

// The folder part of a path ("" for a bare name, "/" for a file in the root).
std::string DirName(std::string_view path);

// Creates the folder of `path` when missing (rights `dirMode`), writes `data` to path + ".tmp"
// with rights `mode` (whatever the umask), flushes it and renames it over `path`. A failed
// rename leaves the ".tmp" file and the old file.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                      mode_t dirMode = 0700);

// The non-empty entries of a block of NUL-terminated strings (/proc/<pid>/environ).
std::vector<std::string> SplitNul(std::string_view block);

}  // namespace vb::core
