// Window: anti-replay state for one receiver — the highest accepted sequence number and a
// 2048-bit ring. Usable span is 1984 numbers below the top (31 of the 32 words), because the
// word that holds the top is shared with numbers above it.
// Because duplicate copies of one datagram carry the same number, this is also what discards
// the extra copies of the "duplicate" sending mode.
// Thread safety: Accept is atomic under mu; one Window is shared by all receive threads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace vb::protocol {

class Window {
 public:
  bool Accept(uint64_t s);

 private:
  std::mutex mu;
  uint64_t top = 0;                 // guarded by mu
  std::array<uint64_t, 32> bits{};  // guarded by mu
};

}  // namespace vb::protocol
