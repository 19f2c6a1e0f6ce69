// URL query encoding: the form encoding of query values and the lookup of one key. The browser
// sign-in builds and reads loopback links with it, and the backend reads its requests' queries
// and builds the links it sends browsers to.
//
//   core::QueryEscape("a b/c")                  // "a+b%2Fc"
//   core::QueryFirst("port=1&state=x%2By", "state")  // "x+y"
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vb::core {

// Form encoding of a query value: unreserved characters stay, a space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// The reverse; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// The first value of `key` in a query (the part after '?'), decoded; nullopt when the key is
// absent. A pair whose key or value is malformed is skipped. A key without '=' has an empty value.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key);

}  // namespace vb::core
