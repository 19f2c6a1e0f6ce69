/*
 * Both functions encode raw bytes with Base64URL: one fills a buffer with RandBytes, the other
 * hashes its input with SHA-256, so equal verifiers give equal challenges.
 */
#include "internal/core/pkce.h"

#include "internal/core/base64.h"
#include "internal/core/rand.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vb::core {

std::string RandBase64URL(size_t n) {
  std::vector<uint8_t> raw(n);
  RandBytes(raw);
  return Base64URL(raw);
}

std::string S256Challenge(std::string_view verifier) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> h{};
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), h.data());
  return Base64URL(h);
}

}  // namespace vb::core
