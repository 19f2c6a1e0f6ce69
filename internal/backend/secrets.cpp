#include "internal/backend/secrets.h"

#include "internal/core/base64.h"
#include "internal/core/rand.h"

#include <sodium.h>

#include <array>
#include <cstdlib>

namespace vb::backend {

namespace {

void ensureSodium() {
  // sodium_init is safe to call repeatedly and from several threads; it fails only when the
  // system has no usable random source, where going on would be worse than stopping.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace

core::Result<std::string> HashPassword(std::string_view password, HashCost cost) {
  ensureSodium();
  unsigned long long ops =
      cost == HashCost::Min ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  size_t mem =
      cost == HashCost::Min ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), ops, mem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return core::Fail(core::Error::New("не хватило памяти для хеша пароля"));
  return std::string(out.data());
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  ensureSodium();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string NewToken() {
  std::array<uint8_t, 32> raw{};
  core::RandBytes(raw);
  return core::Base64URL(raw);
}

std::string Sha256Hex(std::string_view text) {
  ensureSodium();
  std::array<uint8_t, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string hex(h.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), h.data(), h.size());
  hex.pop_back();
  return hex;
}

std::string NewCode() {
  // Rejection keeps the six digits uniform: 2^64 is not a multiple of a million.
  constexpr uint64_t limit = UINT64_MAX - UINT64_MAX % 1000000;
  uint64_t v;
  do {
    v = core::RandU64();
  } while (v >= limit);
  std::string s = std::to_string(v % 1000000);
  return std::string(6 - s.size(), '0') + s;
}

std::string CodeHash(int64_t userID, std::string_view code) {
  return Sha256Hex(std::to_string(userID) + ":" + std::string(code));
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vb::backend
