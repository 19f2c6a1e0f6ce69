// Big-endian (network order) loads and stores of 16-, 32- and 64-bit integers.
//
// Every wire format of the system — sealed datagrams, pings, data payloads, IP and UDP headers,
// tickets — writes integers most significant byte first; this is their one home, so a reader
// and a writer of the same field can never disagree on the order.
//
//   uint8_t hdr[8];
//   core::StoreBE64(hdr, seq);
//   uint64_t back = core::LoadBE64(hdr);
//
// The pointer must cover the whole integer; nothing is checked. Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace vb::core {

constexpr uint16_t LoadBE16(const uint8_t* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) << 8 | p[1]);
}

constexpr uint32_t LoadBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr uint64_t LoadBE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadBE32(p)) << 32 | LoadBE32(p + 4);
}

constexpr void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr void StoreBE64(uint8_t* p, uint64_t v) {
  StoreBE32(p, static_cast<uint32_t>(v >> 32));
  StoreBE32(p + 4, static_cast<uint32_t>(v));
}

}  // namespace vb::core
