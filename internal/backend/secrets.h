// Passwords, session tokens and e-mail codes: how they are made and how they are kept.
//
// Passwords are stored only as Argon2id hashes (libsodium's self-describing string, so the cost
// can be raised later without breaking old hashes); tokens only as their SHA-256, so a copy of
// the database signs nobody in. Thread safety: every function may be called from any thread.
#pragma once

#include "internal/core/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vb::backend {

// Argon2id cost. Interactive is libsodium's figure for a sign-in (64 MiB, 2 passes); tests and
// the fuzz target use Min so they do not spend seconds hashing.
enum class HashCost { Interactive, Min };

core::Result<std::string> HashPassword(std::string_view password, HashCost cost);
bool VerifyPassword(const std::string& hash, std::string_view password);

// 32 random bytes, URL-safe base64 without padding (43 characters).
std::string NewToken();
// Lower-case hex SHA-256 of the text.
std::string Sha256Hex(std::string_view text);
// Six decimal digits, uniformly random.
std::string NewCode();
// What is stored for a code: bound to the user so equal codes of two users differ.
std::string CodeHash(int64_t userID, std::string_view code);
// Constant-time comparison of two texts of possibly different length.
bool SameText(std::string_view a, std::string_view b);

}  // namespace vb::backend
