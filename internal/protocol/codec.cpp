/*
 * Seals and opens packets with AES-GCM, the key length choosing the AES variant. A data packet is
 * a 20-byte header, the nonce, the ciphertext from offset 32 and the tag; a ticket packet carries
 * its ticket in the clear between header and nonce. The header is always authenticated but never
 * encrypted. Codecs share an immutable key record, while the OpenSSL contexts live in a per-thread
 * cache looked up by the key's id, so threads never share a context. Output is appended to the
 * caller's buffer.
 */
#include "internal/protocol/codec.h"

#include "internal/core/bytes.h"
#include "internal/core/rand.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vb::protocol {

const core::Error ErrShortPacket = core::Error::New("protocol: пакет слишком короткий");
const core::Error ErrBadMagic = core::Error::New("protocol: неверный magic или версия");
const core::Error ErrAuthFailed = core::Error::New("protocol: пакет не прошёл аутентификацию");

// The id, not the address, identifies a key in the thread caches, because a freed record's address
// can be reused by a new key. OPENSSL_cleanse is used since a plain memset before destruction may
// be optimised away.
struct Codec::Key {
  uint64_t id;
  const EVP_CIPHER* cipher;
  std::array<uint8_t, 32> bytes;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

namespace {

// Starts at 1 because id 0 marks an unused cache slot.
std::atomic<uint64_t> nextCodecID{1};

// GCM breaks down if a nonce repeats under one key, so each packet sealed without an explicit
// nonce draws a random one.
std::array<uint8_t, NonceSize> freshNonce() {
  std::array<uint8_t, NonceSize> n;
  core::RandBytes(n);
  return n;
}

// Takes the length in bytes: 16, 24 or 32. Any other length gives nullptr, which NewCodecKey turns
// into an error.
const EVP_CIPHER* cipherFor(size_t keyLen) {
  // Fetched once: an implicit fetch on every init would take a lock inside OpenSSL.
  static const EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keyLen) {
    case 16:
      return c128;
    case 24:
      return c192;
    case 32:
      return c256;
  }
  return nullptr;
}

// Per-thread contexts already keyed for recently used codecs. Eight slots cover a client's
// codecs (current and previous key, a second exit, the server test) without eviction churn.
class ContextCache {
 public:
  ~ContextCache() {
    for (auto& s : slots_) {
      EVP_CIPHER_CTX_free(s.enc);
      EVP_CIPHER_CTX_free(s.dec);
    }
  }
  // Finds the slot by id, or takes the next one in turn: after eight codecs have filled slots 0 to
  // 7, the ninth reuses slot 0. The context stays owned by the cache and holds the state of one
  // operation at a time, so finish with it before asking again.
  EVP_CIPHER_CTX* get(const Codec::Key& k, bool enc) {
    Slot* slot = nullptr;
    for (auto& s : slots_) {
      if (s.id == k.id) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      slot = &slots_[next_++ % slots_.size()];
      slot->id = k.id;
      // The old contexts are kept and merely keyed anew; without clearing the flags they would go
      // on using the evicted codec's key.
      slot->encReady = slot->decReady = false;
    }
    EVP_CIPHER_CTX*& c = enc ? slot->enc : slot->dec;
    bool& ready = enc ? slot->encReady : slot->decReady;
    if (!c) c = EVP_CIPHER_CTX_new();
    if (!c) std::abort();
    if (!ready) {
      // Sets cipher and key but no nonce. The key schedule is thus computed once per slot and
      // direction, and each packet supplies only its nonce.
      int ok = enc ? EVP_EncryptInit_ex2(c, k.cipher, k.bytes.data(), nullptr, nullptr)
                   : EVP_DecryptInit_ex2(c, k.cipher, k.bytes.data(), nullptr, nullptr);
      if (ok != 1) std::abort();
      ready = true;
    }
    return c;
  }

 private:
  struct Slot {
    uint64_t id = 0;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    bool encReady = false;
    bool decReady = false;
  };
  std::array<Slot, 8> slots_{};
  size_t next_ = 0;
};

thread_local ContextCache tlsCache;

// The type is passed separately so that SealTicket can write TypeTicket whatever h.Type says.
void putHeader(uint8_t* p, const Header& h, Type t) {
  p[0] = 'V';
  p[1] = 'B';
  p[2] = 1;
  p[3] = t;
  core::StoreBE64(p + 4, h.Session);
  core::StoreBE64(p + 12, h.Seq);
}

// GCM encrypt of `plain` with `aad` into out (ciphertext) and tag.
void gcmSeal(EVP_CIPHER_CTX* c, const uint8_t* nonce, View aad, View plain, uint8_t* out,
             uint8_t* tag) {
  int n = 0;
  uint8_t spare[16];
  if (!out) out = spare;  // GCM's final step writes nothing, but OpenSSL wants a pointer
  // Null cipher and key keep those already in the context; only the nonce changes.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1) std::abort();
  // A null output pointer marks the data as authenticated only. GCM needs all of it before the
  // first byte of plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    std::abort();
  int off = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(c, out, &n, plain.data(), static_cast<int>(plain.size())) != 1)
      std::abort();
    off = n;
  }
  if (EVP_EncryptFinal_ex(c, out + off, &n) != 1) std::abort();
  // The tag exists only once the final step has run.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, TagSize, tag) != 1) std::abort();
}

// Plaintext reaches `out` before the tag has been checked, so a caller must discard it when this
// returns false. Failure is an ordinary result here, unlike in gcmSeal, because the input comes
// from outside.
bool gcmOpen(EVP_CIPHER_CTX* c, const uint8_t* nonce, View aad, View cipher, const uint8_t* tag,
             uint8_t* out) {
  int n = 0;
  uint8_t spare[16];
  if (!out) out = spare;
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!aad.empty() &&
      EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  int off = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(c, out, &n, cipher.data(), static_cast<int>(cipher.size())) != 1)
      return false;
    off = n;
  }
  // The expected tag must be set before the final call, which does the comparison. The cast is
  // there because the ctrl interface takes a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, TagSize, const_cast<uint8_t*>(tag)) != 1)
    return false;
  return EVP_DecryptFinal_ex(c, out + off, &n) == 1;
}

}  // namespace

core::Result<Codec> NewCodecKey(View key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (!cipher) {
    return core::Fail(core::Error::New(fmt::format("crypto/aes: invalid key size {}", key.size())));
  }
  auto k = std::make_shared<Codec::Key>();
  // Relaxed order is enough: the ids need only be distinct.
  k->id = nextCodecID.fetch_add(1, std::memory_order_relaxed);
  k->cipher = cipher;
  // Shorter keys leave the end of the array unused; the cipher reads just its own key length.
  k->bytes.fill(0);
  std::memcpy(k->bytes.data(), key.data(), key.size());
  Codec c;
  c.k_ = std::move(k);
  return c;
}

void Codec::Seal(Bytes& dst, const Header& h, View payload) const {
  Seal(dst, h, payload, freshNonce());
}

void Codec::Seal(Bytes& dst, const Header& h, View payload,
                 std::span<const uint8_t, NonceSize> nonce) const {
  // Appends after whatever dst holds. The resize may move the buffer, so payload must not point
  // into dst.
  size_t base = dst.size();
  dst.resize(base + Overhead + payload.size());
  uint8_t* p = dst.data() + base;
  putHeader(p, h, h.Type);
  std::memcpy(p + HeaderSize, nonce.data(), NonceSize);
  // The header and nonce must already be in place, as both are read from the packet itself. With a
  // 100-byte payload the ciphertext fills offsets 32 to 131 and the tag starts at 132.
  gcmSeal(tlsCache.get(*k_, true), p + HeaderSize, {p, HeaderSize}, payload, p + 32,
          p + 32 + payload.size());
}

core::Result<Header> Codec::Open(Bytes& dst, View d) const {
  // From here on, n cannot wrap below zero; a packet of exactly Overhead bytes is valid and has an
  // empty payload.
  if (d.size() < Overhead) return core::Fail(ErrShortPacket);
  if (d[0] != 'V' || d[1] != 'B' || d[2] != 1) return core::Fail(ErrBadMagic);
  size_t n = d.size() - Overhead;
  size_t base = dst.size();
  dst.resize(base + n);
  if (!gcmOpen(tlsCache.get(*k_, false), d.data() + HeaderSize, d.first(HeaderSize),
               d.subspan(32, n), d.data() + 32 + n, dst.data() + base)) {
    // Drops the unauthenticated plaintext and leaves dst at its former length.
    dst.resize(base);
    return core::Fail(ErrAuthFailed);
  }
  // The fields are returned only after the tag, which covers the header, has matched.
  return Header{d[3], core::LoadBE64(d.data() + 4), core::LoadBE64(d.data() + 12)};
}

void Codec::SealTicket(Bytes& dst, const Header& h, View ticket) const {
  SealTicket(dst, h, ticket, freshNonce());
}

// Nothing is encrypted: header and ticket together are the authenticated data and the plaintext is
// empty. A 10-byte ticket puts the nonce at offset 30 and the tag at 42.
void Codec::SealTicket(Bytes& dst, const Header& h, View ticket,
                       std::span<const uint8_t, NonceSize> nonce) const {
  size_t base = dst.size();
  size_t n = ticket.size();
  dst.resize(base + Overhead + n);
  uint8_t* p = dst.data() + base;
  putHeader(p, h, TypeTicket);
  if (n) std::memcpy(p + HeaderSize, ticket.data(), n);
  std::memcpy(p + HeaderSize + n, nonce.data(), NonceSize);
  gcmSeal(tlsCache.get(*k_, true), p + HeaderSize + n, {p, HeaderSize + n}, {}, nullptr,
          p + 32 + n);
}

// n is the ticket's length, and the size must fit it exactly. The tag covers the header bytes, but
// their values are not examined here.
bool Codec::VerifyTicket(View d, size_t n) const {
  if (d.size() != n + Overhead) return false;
  return gcmOpen(tlsCache.get(*k_, false), d.data() + HeaderSize + n, d.first(HeaderSize + n), {},
                 d.data() + 32 + n, nullptr);
}

// Writes just ciphertext and tag, with no header or nonce. The caller must get the nonce to the
// other side and never use it twice with this key.
void Codec::SealWithNonce(Bytes& dst, const uint8_t nonce[NonceSize], View aad, View plain) const {
  size_t base = dst.size();
  dst.resize(base + plain.size() + TagSize);
  uint8_t* p = dst.data() + base;
  gcmSeal(tlsCache.get(*k_, true), nonce, aad, plain, p, p + plain.size());
}

// Counterpart of SealWithNonce: the last TagSize bytes of ct are the tag. On failure dst returns
// to its former length.
bool Codec::OpenWithNonce(Bytes& dst, const uint8_t nonce[NonceSize], View aad, View ct) const {
  if (ct.size() < TagSize) return false;
  size_t n = ct.size() - TagSize;
  size_t base = dst.size();
  dst.resize(base + n);
  if (!gcmOpen(tlsCache.get(*k_, false), nonce, aad, ct.first(n), ct.data() + n,
               dst.data() + base)) {
    dst.resize(base);
    return false;
  }
  return true;
}

}  // namespace vb::protocol
