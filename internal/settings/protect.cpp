/*
 * Turns a short secret into base64 text that opens again only with the same key file, user id and
 * machine identity, and turns it back. Both directions read a random secret from the key file,
 * derive a key from it and the scope with HKDF, and seal or open with the resulting codec; the
 * derived key itself is never stored. Protecting creates the key file when it is missing or
 * malformed, while unprotecting only reads it. The overloads without a scope work out the default
 * one on every call.
 */
#include "internal/settings/protect.h"

#include "internal/core/base64.h"
#include "internal/core/rand.h"
#include "internal/protocol/codec.h"
#include "internal/core/file.h"
#include "internal/settings/settings.h"
#include "internal/core/text.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vb::settings {

// Covers text that is not base64, is empty or too short, or starts with another version byte. A
// blob of the right shape that fails to open gets a different error.
const core::Error ErrProtectedCorrupt = core::Error::New("повреждён");

namespace {

// First byte of every blob. Unprotect refuses any other value, so raising it makes all saved
// values unreadable unless the old one is still accepted there.
constexpr uint8_t kVersion = 1;
// Also the only file size readSecret accepts: with another value here, existing key files would
// count as malformed and the next Protect would replace them.
constexpr size_t kSecretSize = 32;
constexpr std::string_view kKeyFileName = "protect.key";
// Binds ciphertexts to this use: a blob made for something else with the same key won't open.
constexpr std::string_view kAAD = "VornaBoost data protection v1";

// The machine id is the salt and the user id goes into the info string, e.g. "VornaBoost data
// protection v1 uid=1000". Any change to either string yields another key, and blobs sealed before
// it stop opening.
core::Result<protocol::Codec> deriveCodec(const ProtectScope& scope,
                                          std::span<const uint8_t> secret) {
  std::string info = std::string(kAAD) + " uid=" + std::to_string(scope.UID);
  std::string salt = scope.MachineID;  // OSSL_PARAM wants writable pointers
  std::array<uint8_t, 32> key{};
  // A failed fetch leaves ctx null as well, so the single check before the derivation covers both
  // allocations.
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
    return core::Fail(core::Error::New("не удалось получить ключ защиты (HKDF)"));
  }
  auto codec = protocol::NewCodecKey(key);
  OPENSSL_cleanse(key.data(), key.size());
  return codec;
}

// The secret of the scope's key file: std::nullopt when the file is missing or malformed.
core::Result<std::optional<std::vector<uint8_t>>> readSecret(const std::string& path) {
  auto data = core::ReadFile(path);
  // A read failure stays an error instead of counting as "no secret"; otherwise Protect would
  // overwrite a key file that merely could not be read this time.
  if (!data) return core::Fail(data.error());
  if (!*data || (*data)->size() != kSecretSize) return std::optional<std::vector<uint8_t>>();
  std::vector<uint8_t> secret((*data)->begin(), (*data)->end());
  OPENSSL_cleanse((*data)->data(), (*data)->size());
  return std::optional<std::vector<uint8_t>>(std::move(secret));
}

// Without a newline find returns npos and the whole text is taken; "abc\n" gives "abc".
std::string firstLine(const std::string& s) { return core::TrimSpace(s.substr(0, s.find('\n'))); }

}  // namespace

core::Result<ProtectScope> DefaultProtectScope() {
  auto settingsPath = DefaultPath();
  if (!settingsPath) return core::Fail(settingsPath.error());
  ProtectScope scope;
  scope.KeyFile = core::DirName(*settingsPath) + "/" + std::string(kKeyFileName);
  scope.UID = static_cast<uint32_t>(getuid());
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // An unreadable, missing or blank file just moves the search on to the next path.
    auto id = core::ReadFile(f);
    if (id && *id && !firstLine(**id).empty()) {
      scope.MachineID = firstLine(**id);
      break;
    }
  }
  if (scope.MachineID.empty()) {
    // Systems without a machine id (some containers): the host name is the next best identity.
    struct utsname u;
    // The host name becomes part of the key, so renaming such a machine makes its earlier values
    // unreadable.
    if (uname(&u) == 0) scope.MachineID = std::string("host:") + u.nodename;
  }
  if (scope.MachineID.empty()) {
    return core::Fail(core::Error::New("не удалось определить этот компьютер"));
  }
  return scope;
}

core::Result<std::string> Protect(const ProtectScope& scope, std::string_view plain) {
  auto secret = readSecret(scope.KeyFile);
  if (!secret) return core::Fail(secret.error());
  if (!*secret) {
    // First use, or a damaged file whose protected values could not be read anyway.
    std::vector<uint8_t> fresh(kSecretSize);
    core::RandBytes(fresh);
    // The secret must be on disk before anything is sealed with it: if the write fails, no text is
    // returned that nothing could open later.
    auto err = core::WriteFileAtomic(
        scope.KeyFile, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    if (err) {
      OPENSSL_cleanse(fresh.data(), fresh.size());
      return core::Fail(err);
    }
    *secret = std::move(fresh);
  }
  auto codec = deriveCodec(scope, **secret);
  // Wiped before the codec is checked, so the failure path leaves no copy here either.
  OPENSSL_cleanse((*secret)->data(), (*secret)->size());
  if (!codec) return core::Fail(codec.error());

  // The nonce is kept apart from `blob`: sealing appends to `blob` and may move its bytes.
  std::array<uint8_t, protocol::NonceSize> nonce{};
  core::RandBytes(nonce);
  // Layout: version byte, nonce, then what the codec appends (ciphertext and tag). Unprotect
  // relies on these offsets.
  std::vector<uint8_t> blob(1 + nonce.size());
  blob.reserve(blob.size() + plain.size() + protocol::TagSize);
  blob[0] = kVersion;
  std::copy(nonce.begin(), nonce.end(), blob.begin() + 1);
  codec->SealWithNonce(blob, nonce.data(),
                       {reinterpret_cast<const uint8_t*>(kAAD.data()), kAAD.size()},
                       {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
  return core::Base64(blob);
}

core::Result<std::string> Unprotect(const ProtectScope& scope, std::string_view text) {
  auto decoded = core::Unbase64(text);
  if (!decoded || decoded->empty()) return core::Fail(ErrProtectedCorrupt);
  const std::vector<uint8_t>& blob = *decoded;
  // The minimum is the size of a sealed empty string; it also keeps the nonce pointer and the
  // subspan below within the blob.
  if (blob.size() < 1 + protocol::NonceSize + protocol::TagSize || blob[0] != kVersion) {
    return core::Fail(ErrProtectedCorrupt);
  }
  auto secret = readSecret(scope.KeyFile);
  if (!secret) return core::Fail(secret.error());
  // No new key is made here, since a fresh secret could not open an existing blob.
  if (!*secret) {
    return core::Fail(
        core::Errorf("нет ключа защиты {}: вход сохранён на другом компьютере или "
                     "ключ удалён",
                     scope.KeyFile));
  }
  auto codec = deriveCodec(scope, **secret);
  OPENSSL_cleanse((*secret)->data(), (*secret)->size());
  if (!codec) return core::Fail(codec.error());

  std::vector<uint8_t> plain;
  const std::span<const uint8_t> sealed(blob);
  // Altered bytes, another secret, user id or machine id all end in this one failure; the tag
  // check cannot tell them apart.
  if (!codec->OpenWithNonce(plain, blob.data() + 1,
                            {reinterpret_cast<const uint8_t*>(kAAD.data()), kAAD.size()},
                            sealed.subspan(1 + protocol::NonceSize))) {
    return core::Fail(core::Error::New(
        "не расшифровывается: данные защищены для другого пользователя или компьютера"));
  }
  std::string out(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

core::Result<std::string> Protect(std::string_view plain) {
  auto scope = DefaultProtectScope();
  if (!scope) return core::Fail(scope.error());
  return Protect(*scope, plain);
}

core::Result<std::string> Unprotect(std::string_view text) {
  auto scope = DefaultProtectScope();
  if (!scope) return core::Fail(scope.error());
  return Unprotect(*scope, text);
}

}  // namespace vb::settings
