/*
 * Cuts the path, a query parameter or a cookie out of raw request text, unescapes paths and
 * compares secrets. The cutting functions slice the caller's text without copying, while
 * DecodePath builds a new string. A path must be cut before it is decoded, or an escaped '?' would
 * start a query.
 */
#include "internal/shell/bridge_url.h"

#include <openssl/crypto.h>

namespace vb::shell {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool SameSecret(std::string_view got, std::string_view want) {
  // CRYPTO_memcmp reads want.size() bytes from both sides, so differing lengths have to be ruled
  // out first.
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string_view PathOf(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::optional<std::string_view> QueryParam(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    // The first match wins: for the key token, "token=ab12" has eq at 5 and yields "ab12". Without
    // '=' eq is npos, and substr takes the whole part as the name.
    if (part.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

std::optional<std::string> DecodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') {
      // Two digits must follow the sign: "%2" stops here, since 0 + 2 >= 2.
      if (i + 2 >= p.size()) return std::nullopt;
      int hi = hexDigit(p[i + 1]), lo = hexDigit(p[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so a raw NUL and "%00" are both refused.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

}  // namespace vb::shell
