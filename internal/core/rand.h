// The cryptographic random source (OpenSSL's DRBG): nonces, session ids, tokens.
// Thread safety: callable from any thread; does not allocate after the first call per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vb::core {

// Fills `out` with random bytes. Aborts the process if the system cannot supply randomness:
// continuing with predictable nonces would be worse than stopping.
void RandBytes(std::span<uint8_t> out);
uint64_t RandU64();
// n random bytes as lower-case hex (2n characters).
std::string RandHex(size_t n);

}  // namespace vb::core
