/*
 * Seals and opens tickets with AES-256-GCM through OpenSSL, and reads and creates the secret files
 * behind them. A Keyring comes from New, directly or through Load; Seal draws a nonce and leaves
 * the layout to SealWithNonce, and Open reverses that layout. Both directions share gcm, and KeyID
 * links a ticket to the secrets worth trying. The order of secrets matters, since the first one
 * seals.
 */
#include "internal/ticket/ticket.h"

#include "internal/core/bytes.h"
#include "internal/core/rand.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vb::ticket {

const core::Error ErrRefused = core::Error::New("ticket refused");

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() {
  CipherCtx c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!c) std::abort();  // out of memory: nothing sensible is left to do
  return c;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnix(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// One AES-256-GCM pass; `seal` picks the direction. For opening, `tag` is checked; false when
// it does not match.
bool gcm(bool seal, const Secret& key, const uint8_t* nonce, const uint8_t* aad, size_t aadLen,
         const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag) {
  auto c = newCtx();
  int len = 0;
  // No IV length is set, so OpenSSL's GCM default of 12 bytes applies and NonceSize has to match
  // it.
  if (EVP_CipherInit_ex2(c.get(), EVP_aes_256_gcm(), key.data(), nonce, seal ? 1 : 0, nullptr) != 1)
    std::abort();
  // A null output buffer marks these bytes as additional data: authenticated, not encrypted.
  if (EVP_CipherUpdate(c.get(), nullptr, &len, aad, static_cast<int>(aadLen)) != 1) return false;
  if (EVP_CipherUpdate(c.get(), out, &len, in, static_cast<int>(n)) != 1) return false;
  // The expected tag must be in place before the final call, which does the comparison.
  if (!seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) != 1) return false;
  uint8_t spare[16];
  // GCM writes no bytes here, so spare merely satisfies the signature. When opening, out already
  // holds decrypted bytes by now, and a false result means they must not be used.
  if (EVP_CipherFinal_ex(c.get(), spare, &len) != 1) return false;
  if (seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) != 1) std::abort();
  return true;
}

}  // namespace

// One byte can be the same for different secrets, so a match is a hint and the tag decides.
uint8_t KeyID(const Secret& s) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(s.data(), s.size(), d);
  return d[0];
}

// An empty list is refused because SealWithNonce takes front() unchecked.
core::Result<Keyring> Keyring::New(std::vector<Secret> secrets) {
  if (secrets.empty()) return core::Fail(core::Error::New("нет ни одного секрета билетов"));
  return Keyring(std::move(secrets));
}

// One unreadable file fails the whole load, and the first path supplies the sealing secret.
core::Result<Keyring> Keyring::Load(const std::vector<std::string>& paths) {
  std::vector<Secret> s;
  for (const auto& p : paths) {
    auto one = ReadSecret(p);
    if (!one) return core::Fail(one.error());
    s.push_back(*one);
  }
  return New(std::move(s));
}

Sealed Keyring::Seal(const Ticket& t) const {
  std::array<uint8_t, NonceSize> nonce;
  core::RandBytes(nonce);
  return SealWithNonce(t, nonce);
}

Sealed Keyring::SealWithNonce(const Ticket& t, std::span<const uint8_t, NonceSize> nonce) const {
  const Secret& key = secrets_.front();
  Sealed out{};
  out[0] = Version;
  out[1] = KeyID(key);
  std::memcpy(out.data() + 2, nonce.data(), NonceSize);
  std::array<uint8_t, PlainSize> plain;
  core::StoreBE64(plain.data(), t.UserID);
  core::StoreBE64(plain.data() + 8, static_cast<uint64_t>(unixSeconds(t.Issued)));
  core::StoreBE64(plain.data() + 16, static_cast<uint64_t>(unixSeconds(t.Expires)));
  std::memcpy(plain.data() + 24, t.Key.data(), t.Key.size());
  uint8_t* body = out.data() + 2 + NonceSize;
  // The additional data is the two bytes already written to out, so version and key id must be set
  // before this call. The layout is 0 version, 1 key id, 2-13 nonce, 14-69 ciphertext, 70-85 tag.
  gcm(true, key, nonce.data(), out.data(), 2, plain.data(), plain.size(), body, body + PlainSize);
  // The plaintext contains the session key, so it is wiped from the stack.
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

core::Result<Ticket> Keyring::Open(std::span<const uint8_t> sealed,
                                   std::chrono::system_clock::time_point now) const {
  // The exact length check comes first, so sealed[0] and the fixed offsets below stay in range.
  if (sealed.size() != SealedSize || sealed[0] != Version) return core::Fail(ErrRefused);
  const uint8_t* nonce = sealed.data() + 2;
  const uint8_t* body = nonce + NonceSize;
  std::array<uint8_t, TagSize> tag;
  // Copied because gcm takes a writable tag pointer, which it fills when sealing.
  std::memcpy(tag.data(), body + PlainSize, TagSize);
  for (const auto& key : secrets_) {
    if (KeyID(key) != sealed[1]) continue;
    std::array<uint8_t, PlainSize> plain;
    if (!gcm(false, key, nonce, sealed.data(), 2, body, PlainSize, plain.data(), tag.data())) {
      // Another secret may share the key id byte, so a failed tag moves on to the next one.
      continue;
    }
    Ticket t;
    t.UserID = core::LoadBE64(plain.data());
    t.Issued = fromUnix(static_cast<int64_t>(core::LoadBE64(plain.data() + 8)));
    t.Expires = fromUnix(static_cast<int64_t>(core::LoadBE64(plain.data() + 16)));
    std::memcpy(t.Key.data(), plain.data() + 24, t.Key.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    // Expiry is judged after the tag has vouched for the date, in whole seconds: with Expires at
    // 1000, a now of 999.9 counts as 999 and opens, while 1000.0 is refused.
    if (unixSeconds(now) >= unixSeconds(t.Expires)) return core::Fail(ErrRefused);
    return t;
  }
  return core::Fail(ErrRefused);
}

core::Result<Secret> ReadSecret(const std::string& path) {
  // O_NOFOLLOW refuses a symlink as the last path component. O_NONBLOCK keeps a FIFO from blocking
  // open, so the regular-file check below gets to reject it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return core::Fail(
        core::Errorf("секрет билетов {}: {}", core::quote(path), std::strerror(errno)));
  }
  // Checked on the open descriptor, so the file cannot be swapped between check and read.
  struct stat st {};
  // Holds the reason for refusal until the descriptor is closed, so both outcomes share one close.
  const char* refuse = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Mode 0640 leaves 040 under the mask and is refused; 0600 and 0400 leave 0 and pass.
    refuse = "не обычный файл";
  } else if ((st.st_mode & 077) != 0) {
    refuse = "файл доступен другим пользователям (нужны права 0600)";
  }
  char buf[130];
  ssize_t n = refuse ? -1 : read(fd, buf, sizeof buf);
  close(fd);
  if (refuse) return core::Fail(core::Errorf("секрет билетов {}: {}", core::quote(path), refuse));
  // A failed read becomes an empty text and ends in the digits error below.
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_cleanse(buf, sizeof buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Secret s{};
  size_t len = 0;
  // The final length test also catches an embedded NUL, at which c_str() would end the digits
  // early.
  if (text.size() != 2 * s.size() ||
      OPENSSL_hexstr2buf_ex(s.data(), s.size(), &len, text.c_str(), '\0') != 1 || len != s.size()) {
    OPENSSL_cleanse(text.data(), text.size());
    return core::Fail(
        core::Errorf("секрет билетов {}: нужны 64 шестнадцатеричные цифры", core::quote(path)));
  }
  OPENSSL_cleanse(text.data(), text.size());
  return s;
}

core::Error WriteNewSecret(const std::string& path) {
  Secret s;
  core::RandBytes(s);
  char hex[2 * sizeof(Secret) + 2];
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    // High half first: byte 0xA7 becomes "a7", the order ReadSecret decodes.
    hex[2 * i] = digits[s[i] >> 4];
    hex[2 * i + 1] = digits[s[i] & 0xF];
  }
  hex[2 * s.size()] = '\n';
  // O_EXCL makes open fail when the path exists, so the unlink below removes a file this call
  // created.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  core::Error err;
  if (fd < 0) {
    err = core::Errorf("секрет билетов {}: {}", core::quote(path), std::strerror(errno));
  } else {
    // The umask may only narrow 0600, but a file system may ignore modes: set it explicitly.
    size_t want = 2 * s.size() + 1;
    // A short write counts as failure, and fsync must succeed before the secret is reported as
    // written.
    if (fchmod(fd, 0600) != 0 || write(fd, hex, want) != static_cast<ssize_t>(want) ||
        fsync(fd) != 0) {
      err = core::Errorf("секрет билетов {}: {}", core::quote(path), std::strerror(errno));
    }
    close(fd);
    if (err) unlink(path.c_str());
  }
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(hex, sizeof hex);
  return err;
}

}  // namespace vb::ticket
