// Packet builders for tests of diversion and capture: IPv4/UDP, IPv4/TCP and IPv6/UDP packets
// with correct checksums, from text addresses.
//
//   auto p = windivert::testing::UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {0x01, 0x02});
//
// Test-only (header-only, no state).
#pragma once

#include "internal/core/bytes.h"
#include "internal/net/addr.h"
#include "internal/windivert/windivert.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vb::windivert::testing {

// Big-endian store with no bounds check: b must already hold at + 2 bytes, so the builders size
// the whole packet before they write any field.
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  core::StoreBE16(b.data() + at, v);
}

// The parse result is dereferenced unchecked, so a has to be a valid IPv4 literal.
inline void putAddr4(std::vector<uint8_t>& b, size_t at, const std::string& a) {
  auto x = net::Addr::Parse(a)->As4();
  for (size_t i = 0; i < 4; ++i) b[at + i] = x[i];
}

// An IPv4 header of 20 bytes for a transport segment of `l4len` bytes. frag is bytes 6-7
// (flags and fragment offset).
inline std::vector<uint8_t> ip4(uint8_t proto, const std::string& src, const std::string& dst,
                                size_t l4len, uint16_t frag = 0) {
  // Everything starts as zero, so fields not written below, the header checksum among them, stay 0
  // until the caller fills them in.
  std::vector<uint8_t> b(20 + l4len, 0);
  // Version 4 in the high nibble, header length 5 words (5 * 4 = 20 bytes) in the low one: no
  // options, so the transport header starts at byte 20.
  b[0] = 0x45;
  // Total length counts the header too: a 5-byte UDP payload gives l4len 13 and 33 here. The cast
  // wraps above 65535, so a UDP payload must not exceed 65507 bytes.
  put16(b, 2, static_cast<uint16_t>(20 + l4len));
  put16(b, 4, 0x1234);
  put16(b, 6, frag);
  b[8] = 64;
  b[9] = proto;
  putAddr4(b, 12, src);
  putAddr4(b, 16, dst);
  return b;
}

// The checksums come last because they cover the ports, length and payload. With a frag that marks
// a fragment only the IP checksum is computed, and the UDP checksum stays 0.
inline std::vector<uint8_t> UDP4(const std::string& src, uint16_t sport, const std::string& dst,
                                 uint16_t dport, std::vector<uint8_t> payload = {},
                                 uint16_t frag = 0) {
  auto b = ip4(17, src, dst, 8 + payload.size(), frag);
  put16(b, 20, sport);
  put16(b, 22, dport);
  put16(b, 24, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 28);
  (void)CalcChecksums(b, nullptr);
  return b;
}

inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

inline std::vector<uint8_t> TCP4(const std::string& src, uint16_t sport, const std::string& dst,
                                 uint16_t dport, uint8_t flags, std::vector<uint8_t> payload = {}) {
  auto b = ip4(6, src, dst, 20 + payload.size());
  put16(b, 20, sport);
  put16(b, 22, dport);
  b[24 + 3] = 1;  // sequence number 1
  // Data offset sits in the high nibble: 5 words, 20 bytes without options, which is why the
  // payload goes to 20 + 20 = 40.
  b[32] = 5 << 4;
  b[33] = flags;
  put16(b, 34, 65535);
  std::copy(payload.begin(), payload.end(), b.begin() + 40);
  (void)CalcChecksums(b, nullptr);
  return b;
}

// The 48 bytes are the fixed 40-byte IPv6 header plus 8 of UDP; there are no extension headers, so
// the ports are at 40 and 42.
inline std::vector<uint8_t> UDP6(const std::string& src, uint16_t sport, const std::string& dst,
                                 uint16_t dport, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> b(48 + payload.size(), 0);
  b[0] = 0x60;
  // Unlike IPv4's total length, this leaves out the IP header: 3 payload bytes give 11, the same
  // value as the UDP length at 44.
  put16(b, 4, static_cast<uint16_t>(8 + payload.size()));
  b[6] = 17;
  b[7] = 64;
  auto s = net::Addr::Parse(src)->As16();
  auto d = net::Addr::Parse(dst)->As16();
  std::copy(s.begin(), s.end(), b.begin() + 8);
  std::copy(d.begin(), d.end(), b.begin() + 24);
  put16(b, 40, sport);
  put16(b, 42, dport);
  put16(b, 44, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 48);
  (void)CalcChecksums(b, nullptr);
  return b;
}

inline Address OutboundAddr(uint32_t ifIdx = 1) {
  Address a;
  a.SetOutbound(true);
  a.SetIfIdx(ifIdx);
  return a;
}

}  // namespace vb::windivert::testing
