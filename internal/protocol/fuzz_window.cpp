// Feeds sequences of numbers to a Window and checks its promises against a plain set:
// nothing accepted twice, 0 never accepted, nothing accepted that lies 1984 or more below the
// highest accepted so far, and a new number at or above the top always accepted.
#include "internal/protocol/window.h"

#include <cstdlib>
#include <cstring>
#include <set>

using namespace vb::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Window w;
  std::set<uint64_t> seen;
  uint64_t top = 0;
  uint64_t base = 0;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    // Each step: a 2-byte delta and a mode byte, so sequences stay near each other.
    uint16_t delta;
    std::memcpy(&delta, data + i, 2);
    uint8_t mode = data[i + 2];
    uint64_t s;
    if (mode & 1) {
      base += delta;
      s = base;
    } else {
      s = base >= delta ? base - delta : 0;
    }
    bool ok = w.Accept(s);
    if (ok && (s == 0 || seen.count(s))) std::abort();
    if (ok && top >= 1984 && s <= top - 1984) std::abort();
    if (!ok && s > top) std::abort();
    if (ok) {
      seen.insert(s);
      if (s > top) top = s;
    }
  }
  return 0;
}
