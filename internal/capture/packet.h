// IPv4/UDP and IPv4/TCP packets as the capture path sees them: parsed in place (views into the
// capture buffer, no copies), UDP replies built fresh, TCP packets rewritten in place.
// Thread safety: pure functions.
#pragma once

#include "internal/net/addr.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vb::capture {

using View = std::span<const uint8_t>;

struct UDP4 {
  net::AddrPort src;
  net::AddrPort dst;
  View payload;  // into the parsed buffer
};

// Parsable when: ≥ 20 bytes, version 4, IHL·4 ≥ 20, room for the UDP header, protocol 17, not a
// fragment (the don't-fragment flag is fine), header length + 8 ≤ total length ≤ buffer, and
// 8 ≤ UDP length ≤ total length − header length.
bool parseUDP4(View pkt, UDP4& out);

// A new IPv4/UDP packet of 28 + payload bytes, checksums left zero for CalcChecksums.
// Addresses must be IPv4 (IPv4-mapped forms are unmapped).
std::vector<uint8_t> buildUDP4(const net::AddrPort& src, const net::AddrPort& dst, uint16_t id,
                               View payload);

struct TCP4 {
  net::AddrPort src;
  net::AddrPort dst;
  uint8_t flags = 0;
  size_t ipHeaderLen = 0;
};

inline constexpr uint8_t TCPFlagSYN = 0x02;
inline constexpr uint8_t TCPFlagACK = 0x10;

// Parsable when: ≥ 20 bytes, version 4, IHL·4 ≥ 20, ≥ header + 20 bytes, protocol 6, not a
// fragment. The IP total length is not checked.
bool parseTCP4(View pkt, TCP4& out);

// Rewrites addresses and ports in place; checksums are recomputed by the caller.
void rewriteTCP4(std::span<uint8_t> pkt, size_t ipHeaderLen, const net::AddrPort& src,
                 const net::AddrPort& dst);

}  // namespace vb::capture
