/*
 * Encodes and decodes query text byte by byte, and finds one key's value. QueryFirst splits on raw
 * '&' and '=' before it decodes each side, so an escaped %26 or %3D stays part of the data.
 */
#include "internal/core/query.h"

#include <cctype>

namespace vb::core {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, because isalnum is undefined for negative values other than EOF and c >> 4 must
  // index kHex within 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside s: for ab%2, i is 2 and 4 >= 4 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> QueryFirst(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = part.find('=');
    // Without '=', eq is npos and substr takes the whole part as the key.
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

}  // namespace vb::core
