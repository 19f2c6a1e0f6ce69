// Protection of secrets kept in the settings file (the saved session token): only the same user
// on the same computer can read them back.
//
// A protected text is standard base64 (with padding) of: version byte 1, a random 12-byte
// nonce, the AES-256-GCM ciphertext and its 16-byte tag. The key is HKDF-SHA256 of a random
// 32-byte secret kept in a per-user file (mode 0600, made on the first Protect), salted with this
// computer's machine id and bound to the user id. A settings file copied to another computer or
// read by another account does not decrypt. As with any user-scope protection, a program running
// as this user on this computer can read both files and decrypt.
//
//   auto text = settings::Protect(token);      // store *text as accountToken
//   auto back = settings::Unprotect(text);     // "повреждён" for a mangled value
//
// Thread safety: no shared state; two processes creating the key at the same moment may leave
// one of them with a token that no longer decrypts (the user signs in again).
#pragma once

#include "internal/core/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vb::settings {

// "повреждён": the protected text is not base64, is empty, or is not in our format.
extern const core::Error ErrProtectedCorrupt;

// Who may read a protected text back.
struct ProtectScope {
  std::string KeyFile;    // the per-user secret
  std::string MachineID;  // this computer
  uint32_t UID = 0;       // this user
};

// The key file beside the settings file ("protect.key" in the settings folder), the system's
// machine id (/etc/machine-id, else the D-Bus copy, else the host name) and the real user id.
[[nodiscard]] core::Result<ProtectScope> DefaultProtectScope();

[[nodiscard]] core::Result<std::string> Protect(std::string_view plain);
[[nodiscard]] core::Result<std::string> Unprotect(std::string_view text);

[[nodiscard]] core::Result<std::string> Protect(const ProtectScope& scope, std::string_view plain);
// Never creates the key file.
[[nodiscard]] core::Result<std::string> Unprotect(const ProtectScope& scope, std::string_view text);

}  // namespace vb::settings
