// UTF-8 text helpers: decoding one character, trimming Unicode white space, counting
// characters, and case mapping. Process names are compared without letter case in several
// places (the catalog, the settings checks, capture's owner lookup); they all lower-case here,
// so a name that matches in one place matches in every other.
//
//   core::ToLower("TslGame.EXE")   // "tslgame.exe"
//   core::ToUpper("ru-мск")        // "RU-МСК"
//
// Bytes that are not valid UTF-8 pass through unchanged and count as one character each.
// Case mapping covers ASCII, Latin-1 letters and Cyrillic — what region codes and executable
// names are written in — so results never depend on the process locale.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vb::core {

struct Rune {
  int32_t Cp;  // -1: a byte that is not valid UTF-8 (or a sequence cut short)
  size_t Len;  // bytes taken, at least 1
};

// Decodes the character at s[i] (i < s.size()). Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s, size_t i);

std::string TrimSpace(std::string_view s);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
size_t RuneCount(std::string_view s);

}  // namespace vb::core
