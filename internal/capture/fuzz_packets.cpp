// Packet and DNS parsers see every outbound packet of the machine: arbitrary bytes must never
// crash them, and what they accept must stay inside the buffer.
#include "internal/capture/dns.h"
#include "internal/capture/packet.h"

#include <cstdlib>

using namespace vb::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  View v(data, size);
  UDP4 u;
  if (parseUDP4(v, u)) {
    if (u.payload.data() < data || u.payload.data() + u.payload.size() > data + size) std::abort();
    if (auto q = dnsQuery(u.payload)) {
      auto a = emptyDNSAnswer(u.payload, *q);
      if (a.size() != q->end || q->end > u.payload.size()) std::abort();
    }
  }
  if (auto q = dnsQuery(v)) {
    if (q->end > size) std::abort();
  }
  TCP4 t;
  if (parseTCP4(v, t) && t.ipHeaderLen + 20 > size) std::abort();
  return 0;
}
