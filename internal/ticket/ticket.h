// Tickets: the sealed access tickets that the backend issues and the exits accept.
//
// A ticket is opaque to the client. It names an account (UserID), when it was issued and until
// when it holds, and carries the 32-byte session key the client seals its datagrams with. The
// backend and its exits share a ticket secret; nobody else can make or read a ticket.
//
// Wire form, SealedSize (86) bytes:
//   version (1) | key id (1) | nonce (12) | AES-256-GCM( user id u64 | issued i64 |
//   expires i64 | key[32] ) | tag (16)
// Integers are big-endian, times in Unix seconds. Version and key id are authenticated as
// additional data, so neither can be changed without the tag failing. The key id is the first
// byte of the SHA-256 of the secret: an exit holding several secrets (rotation) tries only
// the ones that can match.
//
//   auto ring = ticket::Keyring::Load({"/etc/vorna/ticket.key", "/etc/vorna/ticket.old"});
//   auto sealed = ring->Seal({.UserID = 42, .Issued = now, .Expires = now + 6h, .Key = key});
//   auto t = ring->Open(*sealed, std::chrono::system_clock::now());   // Result<Ticket>
//
// Secret files hold the 32-byte secret as 64 hex digits (one line). They must not be readable
// or writable by group or others: a ticket secret lets its holder mint tickets for any account.
// WriteNewSecret makes one (mode 0600, refusing to overwrite).
//
// Every refusal of Open — wrong length or version, no secret with that key id, a failed tag,
// an expired ticket — is the same ErrRefused, so a sender learns nothing about which check
// failed.
//
// Thread safety: a Keyring is immutable after Load/New; Seal and Open may be called from any
// thread at once.
#pragma once

#include "internal/core/error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vb::ticket {

struct Ticket {
  uint64_t UserID = 0;
  std::chrono::system_clock::time_point Issued;
  std::chrono::system_clock::time_point Expires;
  std::array<uint8_t, 32> Key{};
};

inline constexpr uint8_t Version = 1;
inline constexpr size_t NonceSize = 12;
inline constexpr size_t TagSize = 16;
inline constexpr size_t PlainSize = 8 + 8 + 8 + 32;
inline constexpr size_t SealedSize = 2 + NonceSize + PlainSize + TagSize;

using Secret = std::array<uint8_t, 32>;
using Sealed = std::array<uint8_t, SealedSize>;

// "ticket refused": not ours, tampered with, or expired.
extern const core::Error ErrRefused;

// The key id byte a secret's tickets carry.
uint8_t KeyID(const Secret& s);

class Keyring {
 public:
  // The first secret seals; all of them open. At least one is needed.
  static core::Result<Keyring> New(std::vector<Secret> secrets);
  // Reads each file with ReadSecret, in order.
  static core::Result<Keyring> Load(const std::vector<std::string>& paths);

  // Seals under the first secret with a fresh random nonce.
  Sealed Seal(const Ticket& t) const;
  // The same with a given nonce: for known-answer tests only — a nonce must never repeat
  // under one secret.
  Sealed SealWithNonce(const Ticket& t, std::span<const uint8_t, NonceSize> nonce) const;

  // ErrRefused unless `sealed` opens under one of the secrets and now < Expires.
  core::Result<Ticket> Open(std::span<const uint8_t> sealed,
                            std::chrono::system_clock::time_point now) const;

 private:
  explicit Keyring(std::vector<Secret> s) : secrets_(std::move(s)) {}
  std::vector<Secret> secrets_;
};

// Reads a secret file; refuses files that group or others may read or write.
core::Result<Secret> ReadSecret(const std::string& path);
// Writes a fresh random secret to a new file with mode 0600.
core::Error WriteNewSecret(const std::string& path);

}  // namespace vb::ticket
