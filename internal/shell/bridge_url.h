// Reading the bridge's requests: the path and a query parameter of a request target, a cookie
// of a Cookie header, percent-decoding of a path, and the constant-time token comparison.
//
//   auto target = "/bridge?token=ab12";
//   PathOf(target);                 // "/bridge"
//   QueryParam(target, "token");    // "ab12"
//   CookieValue("a=1; vb_page_80=ab12", "vb_page_80");  // "ab12"
//   DecodePath("/covers/a%20b.jpg");  // "/covers/a b.jpg"; nullopt for "%zz" or "%00"
//
// Internal to the shell. The views returned point into the argument. Thread safety: pure
// functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vb::shell {

// SECURITY: compares in constant time, so the time a refusal takes tells nothing about how
// many leading characters of a guessed token were right. An empty `want` matches nothing.
bool SameSecret(std::string_view got, std::string_view want);

// The target without its query and fragment.
std::string_view PathOf(std::string_view target);

// The raw value of a query parameter (the token is hex, so it needs no decoding); an empty
// view for a parameter without '='; nullopt when it is not there.
std::optional<std::string_view> QueryParam(std::string_view target, std::string_view key);

// The value of the named cookie in a Cookie header; nullopt when it is not there.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

// Percent-decoding of a request path; nullopt for a malformed escape or a NUL byte.
std::optional<std::string> DecodePath(std::string_view p);

}  // namespace vb::shell
