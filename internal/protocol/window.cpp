/*
 * Decides whether a sequence number is new, clearing the ring words a jump passes before marking
 * it.
 */
#include "internal/protocol/window.h"

#include <algorithm>

namespace vb::protocol {

namespace {
constexpr uint64_t kWords = 32;
constexpr uint64_t kUsable = 1984;  // 31 words of 64
}  // namespace

bool Window::Accept(uint64_t s) {
  if (s == 0) return false;
  std::lock_guard lk(mu);
  // Testing top first keeps the subtraction from wrapping. With top 5000, 3016 is refused and 3017
  // goes on.
  if (top >= kUsable && s <= top - kUsable) return false;
  if (s > top) {
    // Capped at 32 so that a long jump clears each slot once.
    uint64_t k = std::min<uint64_t>(s / 64 - top / 64, kWords);
    for (uint64_t i = 1; i <= k; ++i) bits[(top / 64 + i) % kWords] = 0;
    top = s;
  }
  uint64_t& w = bits[(s / 64) % kWords];
  uint64_t bit = uint64_t(1) << (s % 64);
  if (w & bit) return false;
  w |= bit;
  return true;
}

}  // namespace vb::protocol
