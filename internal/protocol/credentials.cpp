/*
 * Turns credentials into a codec or the raw key behind it: a ticket's key is used as it is, while
 * a PSK is length-checked and hashed.
 */
#include "internal/protocol/credentials.h"

#include <openssl/sha.h>

namespace vb::protocol {

const core::Error ErrShortPSK = core::Error::New("protocol: PSK должен быть не короче 8 символов");

namespace {
std::array<uint8_t, 32> pskKey(std::string_view psk) {
  std::array<uint8_t, 32> k{};
  SHA256(reinterpret_cast<const uint8_t*>(psk.data()), psk.size(), k.data());
  return k;
}
}  // namespace

core::Result<Codec> NewCodec(std::string_view psk) {
  if (psk.size() < 8) return core::Fail(ErrShortPSK);
  auto k = pskKey(psk);
  return NewCodecKey(k);
}

core::Result<Codec> Credentials::Codec() const {
  if (HasTicket()) return NewCodecKey(Key);
  return NewCodec(PSK);
}

core::Result<std::array<uint8_t, 32>> Credentials::KeyBytes() const {
  if (HasTicket()) return Key;
  // This path bypasses NewCodec and pskKey hashes any length, so the minimum is checked again
  // here.
  if (PSK.size() < 8) return core::Fail(ErrShortPSK);
  return pskKey(PSK);
}

}  // namespace vb::protocol
