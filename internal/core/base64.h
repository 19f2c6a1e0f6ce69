// Base64 as the backend and the settings file write it, and lower-case hex.
//
//   std::string t = core::Base64(bytes);                 // standard alphabet, padded
//   auto b = core::Unbase64(t);                          // nullopt unless exactly that form
//   std::string s = core::Base64URL(bytes);              // URL-safe alphabet, no padding
//   std::string h = core::Hex(bytes);                    // "0a1b…", two digits a byte
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vb::core {

std::string Base64(std::span<const uint8_t> in);
// Standard alphabet with padding; anything else (white space, URL-safe letters, missing
// padding, stray bits under the padding) is refused, so every value has one spelling.
std::optional<std::vector<uint8_t>> Unbase64(std::string_view in);
// URL-safe alphabet ("-" and "_"), without padding.
std::string Base64URL(std::span<const uint8_t> in);
// Lower-case hex, two digits per byte.
std::string Hex(std::span<const uint8_t> in);

}  // namespace vb::core
