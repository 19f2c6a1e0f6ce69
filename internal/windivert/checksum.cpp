// Internet checksums (RFC 1071) of IPv4/IPv6 packets built or rewritten by capture.
#include "internal/windivert/windivert.h"
#include "internal/core/bytes.h"

namespace vb::windivert {

namespace {

uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) acc += core::LoadBE16(p + i);
  if (i < n) acc += static_cast<uint32_t>(p[i]) << 8;
  return acc;
}

uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc & 0xFFFF);
}

core::Error bad(const char* why) {
  return core::Errorf("контрольные суммы: {}", MakeSysError(0, why, EINVAL));
}

// Writes the transport checksum at `at` inside the transport segment [l4, l4+len), with the
// pseudo-header sum already in acc.
void transport(uint8_t* l4, size_t len, size_t at, uint32_t acc, bool udp) {
  core::StoreBE16(l4 + at, 0);
  uint16_t c = fold(sum16(l4, len, acc));
  if (udp && c == 0) c = 0xFFFF;  // zero means "no checksum" for UDP
  core::StoreBE16(l4 + at, c);
}

core::Error transportChecksum(uint8_t proto, uint8_t* l4, size_t len, uint32_t pseudo, bool v6) {
  switch (proto) {
    case 6:
      if (len < 20) return bad("короткий заголовок TCP");
      transport(l4, len, 16, pseudo + 6 + static_cast<uint32_t>(len), false);
      return {};
    case 17: {
      if (len < 8) return bad("короткий заголовок UDP");
      size_t ulen = core::LoadBE16(l4 + 4);
      if (ulen < 8 || ulen > len) return bad("неверная длина UDP");
      transport(l4, ulen, 6, pseudo + 17 + static_cast<uint32_t>(ulen), true);
      return {};
    }
    case 1:
      if (v6 || len < 8) return {};
      transport(l4, len, 2, 0, false);  // ICMPv4 has no pseudo-header
      return {};
    case 58:
      if (!v6 || len < 8) return {};
      transport(l4, len, 2, pseudo + 58 + static_cast<uint32_t>(len), false);
      return {};
    default:
      return {};
  }
}

}  // namespace

core::Error CalcChecksums(std::span<uint8_t> packet, const Address*) {
  uint8_t* p = packet.data();
  size_t n = packet.size();
  if (n < 1) return bad("пустой пакет");
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (n < 20) return bad("короткий заголовок IPv4");
    size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    size_t total = core::LoadBE16(p + 2);
    if (ihl < 20 || total < ihl || total > n) return bad("неверная длина IPv4");
    core::StoreBE16(p + 10, 0);
    core::StoreBE16(p + 10, fold(sum16(p, ihl, 0)));
    if ((core::LoadBE16(p + 6) & 0x3FFF) != 0) return {};  // a fragment: no whole transport segment
    uint32_t pseudo = sum16(p + 12, 8, 0);
    return transportChecksum(p[9], p + ihl, total - ihl, pseudo, false);
  }
  if (version == 6) {
    if (n < 40) return bad("короткий заголовок IPv6");
    size_t total = 40 + static_cast<size_t>(core::LoadBE16(p + 4));
    if (total > n) return bad("неверная длина IPv6");
    uint32_t pseudo = sum16(p + 8, 32, 0);
    // Extension headers are left alone: capture only builds packets without them.
    return transportChecksum(p[6], p + 40, total - 40, pseudo, true);
  }
  return bad("не IP-пакет");
}

}  // namespace vb::windivert
