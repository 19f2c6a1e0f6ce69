// Page files served by the bridge: an in-memory map from path to bytes and content type.
//
// The program's page is embedded at build time (embed.cmake generates a function returning a
// PageFiles that points into static arrays), so serving it never touches the file system and
// no request path can reach outside the map.
//
//   shell::PageFiles files;
//   files.emplace("index.html", shell::PageFile{shell::ContentTypeFor("index.html"), bytes});
//
// Keys are paths relative to the page root, '/'-separated, without a leading '/'
// ("index.html", "covers/pubg.jpg"). The root "/" is served from "index.html".
// Ownership: a PageFile only views its bytes; they must outlive every server that serves them
// (static storage for embedded files; the test's own buffers in tests).
// Thread safety: immutable after construction; read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vb::shell {

struct PageFile {
  std::string_view ContentType;
  std::span<const uint8_t> Bytes;
};

using PageFiles = std::map<std::string, PageFile, std::less<>>;

// The Content-Type for a file name, by its extension (case-insensitive). Texts carry
// "; charset=utf-8"; unknown extensions are "application/octet-stream".
std::string_view ContentTypeFor(std::string_view path);

}  // namespace vb::shell
