// The proof that a redeemer started the sign-in (PKCE, S256): a secret verifier stays with the
// one who starts; only its challenge travels with the sign-in, and the verifier is shown once,
// at redeem time, to the side that kept the challenge.
//
//   std::string v = core::RandBase64URL(32);         // 43 characters, never shown
//   std::string c = core::S256Challenge(v);          // goes out with the sign-in
//
// Also the random texts of the sign-in (states, codes). Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vb::core {

// n random bytes in URL-safe base64 without padding.
std::string RandBase64URL(size_t n);

// BASE64URL(SHA-256(verifier)), without padding: 43 characters.
std::string S256Challenge(std::string_view verifier);

}  // namespace vb::core
