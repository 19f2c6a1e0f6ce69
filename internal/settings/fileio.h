// File helpers shared by the settings file and the protection key: whole-file reads, folders
// created with owner-only rights, and atomic replacement (temp file, fsync, rename).
//
// Errors read "<action> <path>: <reason>" in Russian, e.g. "запись /x/settings.json.tmp: нет
// доступа", because they reach the user through the controller's messages.
//
// Thread safety: no shared state.
#pragma once

#include "internal/core/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace vb::settings {

// The error of a failed system call: "<action> <path>: <reason of errno>".
core::Error sysError(std::string_view action, std::string_view path, int err);

// The whole file; std::nullopt when it does not exist.
core::Result<std::optional<std::string>> readFile(const std::string& path);

// Creates `dir` and its missing parents with mode 0700. Existing folders keep their rights.
core::Error mkdirAll(const std::string& dir);

// The folder part of a path ("" for a bare name, "/" for a file in the root).
std::string dirName(std::string_view path);

// Creates the folder of `path` when missing, writes `data` to path + ".tmp" with mode 0600,
// flushes it and renames it over `path`. A failed rename leaves the ".tmp" file and the old file.
core::Error writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace vb::settings
