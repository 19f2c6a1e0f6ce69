// Address: the 80-byte per-packet record that travels with every diverted packet.
//
// The layout is fixed (little-endian) because capture code copies it whole and hands it back
// with a packet to inject, changing only the outbound bit:
//
//   offset 0   8 bytes  Timestamp  (signed, nanoseconds of the monotonic clock on Linux)
//   offset 8   4 bytes  bits       layer 0-7, event 8-15, sniffed 16, outbound 17, loopback 18,
//                                  impostor 19, ipv6 20, checksum-valid flags 21-23
//   offset 12  4 bytes  reserved   copied unchanged
//   offset 16 64 bytes  data       network layer: interface index (u32), sub-interface index
//                                  (u32), then the driver's own token naming the received
//                                  packet, which is how Send finds the packet to pass on.
//
//   windivert::Address a;            // all zero
//   a.SetOutbound(true);
//   uint32_t idx = a.IfIdx();
//
// Thread safety: a plain value; copy it freely.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>

namespace vb::windivert {

struct Address {
  int64_t Timestamp = 0;
  uint32_t bits = 0;
  uint32_t reserved = 0;
  std::array<uint8_t, 64> data{};

  static constexpr uint32_t kOutboundBit = 1u << 17;
  static constexpr uint32_t kLoopbackBit = 1u << 18;
  static constexpr uint32_t kImpostorBit = 1u << 19;
  static constexpr uint32_t kIPv6Bit = 1u << 20;
  static constexpr uint32_t kChecksumBits = 7u << 21;

  bool Outbound() const { return (bits & kOutboundBit) != 0; }
  bool Loopback() const { return (bits & kLoopbackBit) != 0; }
  bool Impostor() const { return (bits & kImpostorBit) != 0; }
  void SetOutbound(bool on) { bits = on ? (bits | kOutboundBit) : (bits & ~kOutboundBit); }

  uint32_t IfIdx() const { return word(0); }
  uint32_t SubIfIdx() const { return word(4); }
  void SetIfIdx(uint32_t v) { setWord(0, v); }
  void SetSubIfIdx(uint32_t v) { setWord(4, v); }

  // The driver's token for a received packet (zero: none). Lives in data[8..16).
  uint64_t Token() const {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[8 + static_cast<size_t>(i)];
    return v;
  }
  void SetToken(uint64_t v) {
    for (size_t i = 0; i < 8; ++i) data[8 + i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  uint32_t word(size_t off) const {
    return static_cast<uint32_t>(data[off]) | static_cast<uint32_t>(data[off + 1]) << 8 |
           static_cast<uint32_t>(data[off + 2]) << 16 | static_cast<uint32_t>(data[off + 3]) << 24;
  }
  void setWord(size_t off, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) data[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

static_assert(sizeof(Address) == 80, "the address record is 80 bytes");
static_assert(offsetof(Address, bits) == 8 && offsetof(Address, data) == 16);

}  // namespace vb::windivert
