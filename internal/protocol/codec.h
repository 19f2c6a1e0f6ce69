// Sealed datagrams: the 20-byte clear header, a random 12-byte nonce, the AES-GCM ciphertext of
// the payload and the 16-byte tag. The header is the associated data, so it is authenticated.
//
//   auto codec = NewCodecKey(key32);                 // Result<Codec>
//   codec->Seal(out, {TypeData, session, seq}, payload);   // appends payload.size() + 48 bytes
//   auto h = codec->Open(plain, datagram);            // appends the plaintext to `plain`
//
// Design: a Codec is an immutable handle (a key and a process-unique id) that any number of
// threads share without a lock. OpenSSL cipher contexts are not shareable, so each thread keeps
// a small cache of contexts already keyed for the codecs it used last (keyed by codec id).
// After the first use on a thread, Seal and Open only set the nonce: no key schedule, no lock
// and no heap allocation per datagram. The cache is released when the thread ends.
//
// Buffers: Seal and Open append to the caller's vector and do not allocate when its capacity
// already has room (Seal: payload + 48 bytes, Open: the payload length).
#pragma once

#include "internal/core/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vb::protocol {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

using Type = uint8_t;
inline constexpr Type TypeData = 1;
inline constexpr Type TypePing = 2;
inline constexpr Type TypePong = 3;
inline constexpr Type TypeTicket = 4;

inline constexpr size_t HeaderSize = 20;
inline constexpr size_t NonceSize = 12;
inline constexpr size_t TagSize = 16;
inline constexpr size_t Overhead = HeaderSize + NonceSize + TagSize;  // 48

struct Header {
  protocol::Type Type = 0;
  uint64_t Session = 0;
  uint64_t Seq = 0;
  bool operator==(const Header&) const = default;
};

extern const core::Error ErrShortPacket;  // "protocol: пакет слишком короткий"
extern const core::Error ErrBadMagic;     // "protocol: неверный magic или версия"
extern const core::Error ErrAuthFailed;  // "protocol: пакет не прошёл аутентификацию"

class Codec {
 public:
  Codec() = default;  // unusable until assigned from NewCodecKey
  bool Valid() const { return k_ != nullptr; }

  // Appends one datagram. Never fails.
  void Seal(Bytes& dst, const Header& h, View payload) const;
  // The same with a given nonce: for known-answer tests only — a nonce must never repeat under
  // one key.
  void Seal(Bytes& dst, const Header& h, View payload,
            std::span<const uint8_t, NonceSize> nonce) const;
  // Checks length, then magic and version, then the tag; appends the plaintext on success.
  core::Result<Header> Open(Bytes& dst, View datagram) const;

  // Appends a ticket datagram: header (type always TypeTicket), the ticket in the clear, nonce
  // and the tag over header + ticket with an empty plaintext.
  void SealTicket(Bytes& dst, const Header& h, View ticket) const;
  // The same with a given nonce: for known-answer tests only.
  void SealTicket(Bytes& dst, const Header& h, View ticket,
                  std::span<const uint8_t, NonceSize> nonce) const;
  // The relay's check of a ticket datagram whose ticket is n bytes long.
  bool VerifyTicket(View datagram, size_t n) const;

  // Raw AEAD helpers for the stream frames: encrypt/decrypt with a caller-supplied nonce.
  // Seal appends ciphertext + tag; Open appends the plaintext and returns false on a bad tag.
  void SealWithNonce(Bytes& dst, const uint8_t nonce[NonceSize], View aad, View plain) const;
  bool OpenWithNonce(Bytes& dst, const uint8_t nonce[NonceSize], View aad, View cipherAndTag) const;

  struct Key;

 private:
  friend core::Result<Codec> NewCodecKey(View key);
  std::shared_ptr<const Key> k_;
};

// Builds the cipher for a 16, 24 or 32-byte key (the system always uses 32).
core::Result<Codec> NewCodecKey(View key);

}  // namespace vb::protocol
