#include "internal/capture/dns.h"

#include "internal/core/bytes.h"
namespace vb::capture {

std::optional<DNSQuestion> dnsQuery(std::span<const uint8_t> p) {
  if (p.size() < 17) return std::nullopt;
  uint16_t flags = core::LoadBE16(p.data() + 2);
  if ((flags & 0x8000) || ((flags >> 11) & 0xF) != 0) return std::nullopt;
  if (core::LoadBE16(p.data() + 4) != 1) return std::nullopt;
  size_t i = 12;
  for (;;) {
    if (i >= p.size()) return std::nullopt;
    uint8_t l = p[i];
    // SECURITY: labels of 64+ (compression pointers included) are refused, so a crafted name
    // cannot make the walk jump around the payload.
    if (l & 0xC0) return std::nullopt;
    if (l == 0) break;
    i += size_t(l) + 1;
  }
  if (i + 5 > p.size()) return std::nullopt;
  return DNSQuestion{core::LoadBE16(p.data() + i + 1), i + 5};
}

std::vector<uint8_t> emptyDNSAnswer(std::span<const uint8_t> query, const DNSQuestion& q) {
  std::vector<uint8_t> a(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q.end));
  a[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));
  a[3] = 0x80;
  for (size_t i = 6; i < 12; ++i) a[i] = 0;
  return a;
}

}  // namespace vb::capture
