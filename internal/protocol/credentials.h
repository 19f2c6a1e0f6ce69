// Credentials: how a client proves itself to a relay — a pre-shared key, or an access ticket
// issued by the backend with its 32-byte key. Ticket mode whenever Ticket is not empty.
// The client treats ticket bytes as opaque.
// Thread safety: a plain value; copy freely.
#pragma once

#include "internal/protocol/codec.h"

#include <array>
#include <string>

namespace vb::protocol {

// "protocol: PSK должен быть не короче 8 символов"
extern const core::Error ErrShortPSK;

// PSK mode: the key is SHA-256 of the PSK's bytes; the PSK must be at least 8 bytes.
core::Result<Codec> NewCodec(std::string_view psk);

struct Credentials {
  std::string PSK;
  Bytes Ticket;
  std::array<uint8_t, 32> Key{};

  bool HasTicket() const { return !Ticket.empty(); }
  // Ticket mode: NewCodecKey(Key) with no hashing; PSK mode: NewCodec(PSK).
  core::Result<protocol::Codec> Codec() const;
  // The 32-byte key of either mode (the stream handshake derives its keys from it).
  core::Result<std::array<uint8_t, 32>> KeyBytes() const;
};

}  // namespace vb::protocol
