// Fuzzes Open with arbitrary datagrams under a fixed key: it must never crash, and anything it
// accepts must seal back to a datagram of the same length.
#include "internal/protocol/codec.h"

#include <cstdlib>

using namespace vb::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Codec c = [] {
    std::array<uint8_t, 32> k{};
    k.fill(0x11);
    return *NewCodecKey(k);
  }();
  Bytes plain;
  auto h = c.Open(plain, View(data, size));
  if (h) {
    if (plain.size() + Overhead != size) std::abort();
  } else if (!plain.empty()) {
    std::abort();
  }
  c.VerifyTicket(View(data, size), size >= Overhead ? size - Overhead : 0);
  return 0;
}
