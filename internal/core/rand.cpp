#include "internal/core/rand.h"

#include "internal/core/base64.h"

#include <openssl/rand.h>

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vb::core {

namespace {

void fill(uint8_t* p, size_t n) {
  if (n > INT_MAX || RAND_bytes(p, static_cast<int>(n)) != 1) {
    std::fputs("vornaboost: источник случайных чисел недоступен\n", stderr);
    std::abort();
  }
}

// Each RAND_bytes call costs about 2 µs in OpenSSL 3.0 (locking and reseed checks), more than
// sealing a whole datagram. Small requests (nonces) are therefore served from a per-thread
// block drawn in one call; the bytes are the same DRBG output, just fetched in bulk. Bytes are
// wiped as they are handed out. A forked child must not use it before exec (we never do).
struct Pool {
  static constexpr size_t kSize = 4096;
  uint8_t buf[kSize];
  size_t pos = kSize;
  ~Pool() { OPENSSL_cleanse(buf, kSize); }
};
thread_local Pool pool;

}  // namespace

void RandBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > 64) {
    fill(out.data(), out.size());
    return;
  }
  if (Pool::kSize - pool.pos < out.size()) {
    fill(pool.buf, Pool::kSize);
    pool.pos = 0;
  }
  std::memcpy(out.data(), pool.buf + pool.pos, out.size());
  OPENSSL_cleanse(pool.buf + pool.pos, out.size());
  pool.pos += out.size();
}

uint64_t RandU64() {
  uint8_t b[8];
  RandBytes(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string RandHex(size_t n) {
  std::vector<uint8_t> b(n);
  RandBytes(b);
  return Hex(b);
}

}  // namespace vb::core
