/*
 * Turns UTF-8 bytes into code points and back, so that trimming, counting and case mapping work on
 * whole characters. DecodeRune is the one reader: the other public functions walk a string from
 * offset 0 and step by the length it returns. Case mapping also sends each valid code point
 * through upper or lower and writes it back with encode. No state is kept between calls.
 */
#include "internal/core/text.h"

#include <cstdint>

namespace vb::core {

// The lead byte gives the length, the first payload bits and the smallest code point that length
// may carry. For D0 AF that is 2 bytes, 0x10 and 0x80; then 0x10 << 6 | 0x2F = 0x42F. Each refusal
// takes one byte, so a caller resumes at the very next one.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so a slash has no second spelling.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

namespace {

void encode(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Cyrillic Supplement blocks where upper and lower case alternate in pairs.
bool pairedEvenUpper(int32_t cp) {
  return (cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) ||
         (cp >= 0x4D0 && cp <= 0x4FF);
}
// Parity is reversed here: 0x4C1 is upper and 0x4C2 its lower case. 0x4C0 pairs with 0x4CF
// instead, so upper and lower handle it apart.
bool pairedOddUpper(int32_t cp) { return cp >= 0x4C1 && cp <= 0x4CE; }

int32_t upper(int32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 0x20;
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 0x20;
  if (cp == 0xFF) return 0x178;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
  if (pairedEvenUpper(cp) && (cp & 1)) return cp - 1;
  if (pairedOddUpper(cp) && !(cp & 1)) return cp - 1;
  if (cp == 0x4CF) return 0x4C0;
  return cp;
}

int32_t lower(int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (pairedEvenUpper(cp) && !(cp & 1)) return cp + 1;
  if (pairedOddUpper(cp) && (cp & 1)) return cp + 1;
  if (cp == 0x4C0) return 0x4CF;
  return cp;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  // Enough for the whole result: each case pair encodes to the same number of bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.Cp < 0) {
      // Copied raw, because encode has no form for -1 and would write 0xFF whatever the byte was.
      out += s[i];
    } else {
      encode(out, f(r.Cp));
    }
    i += r.Len;
  }
  return out;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // An invalid byte has Cp -1, which is not a space, so it counts as content and is kept.
    if (!isSpace(r.Cp)) {
      if (begin == s.size()) begin = i;
      end = i + r.Len;
    }
    i += r.Len;
  }
  // Holds for an empty or all-space input, where end is still 0.
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string ToUpper(std::string_view s) { return mapRunes(s, upper); }
std::string ToLower(std::string_view s) { return mapRunes(s, lower); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).Len) ++n;
  return n;
}

}  // namespace vb::core
