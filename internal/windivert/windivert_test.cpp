// The API surface shared by every driver: the address record, CheckFilter's message and
// CalcChecksums.
#include "internal/windivert/windivert.h"

#include "internal/windivert/testing.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace vb::windivert {
namespace {

TEST(Address, OutboundFlagTouchesOnlyItsBit) {
  Address a;
  // The low 0xFF stands in for bits that SetOutbound must leave alone, next to the two
  // neighbouring flags.
  a.bits = Address::kOutboundBit | Address::kLoopbackBit | Address::kImpostorBit | 0xFF;
  a.SetOutbound(false);
  EXPECT_FALSE(a.Outbound());
  EXPECT_TRUE(a.Loopback());
  EXPECT_TRUE(a.Impostor());
  EXPECT_EQ(a.bits, Address::kLoopbackBit | Address::kImpostorBit | 0xFFu);

  Address z;
  z.SetOutbound(true);
  // Starting from a default Address, the whole word must equal bit 17, so a stray bit set by
  // SetOutbound would show.
  EXPECT_EQ(z.bits, 1u << 17);
  EXPECT_FALSE(z.Loopback());
  EXPECT_FALSE(z.Impostor());
}

TEST(Address, LayoutIsLittleEndianEightyBytes) {
  Address a;
  a.SetIfIdx(0x01020304);
  a.SetSubIfIdx(7);
  a.Timestamp = -2;
  // Reads the record as raw bytes to pin the offsets: Timestamp at 0, interface index at 16,
  // sub-index at 20. Lowest byte first, 0x01020304 puts 04 at 16 and 01 at 19, and -2 is FE
  // followed by seven FF.
  const auto* raw = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(raw[16], 0x04);
  EXPECT_EQ(raw[19], 0x01);
  EXPECT_EQ(raw[20], 7);
  EXPECT_EQ(raw[0], 0xFE);
  EXPECT_EQ(raw[7], 0xFF);
  EXPECT_EQ(a.IfIdx(), 0x01020304u);
}

TEST(CheckFilter, MessageNamesWhyWhereAndTheQuotedFilter) {
  // An empty Error converts to false, so EXPECT_FALSE here means the filter was accepted.
  EXPECT_FALSE(CheckFilter("outbound and udp", LayerNetwork));
  core::Error e = CheckFilter("outbound and foo", LayerNetwork);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "фильтр перехвата: неизвестное поле «foo» (позиция 13 в \"outbound and foo\")");
  ASSERT_NE(e.as<FilterError>(), nullptr);
  // Positions are byte offsets from 0: "outbound and " takes 8 + 1 + 3 + 1 = 13 bytes, so foo
  // starts at 13.
  EXPECT_EQ(e.as<FilterError>()->Pos, 13u);

  // The filter is quoted Go-style: quotes, backslashes and control bytes escaped.
  core::Error q = CheckFilter("udp and \"x\\\t", LayerNetwork);
  ASSERT_TRUE(q);
  EXPECT_EQ(q.text(),
            "фильтр перехвата: недопустимый символ (позиция 8 в \"udp and \\\"x\\\\\\t\")");
}

// The one's-complement sum over a header with its checksum in place is 0xFFFF.
uint16_t sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  // Adds big-endian 16-bit words. acc lets a caller carry on from a pseudo-header sum.
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// IPv4 only: source and destination are the 8 bytes at 12. The result seeds sum() over the
// transport segment of len bytes.
uint16_t pseudoSum(const std::vector<uint8_t>& p, uint8_t proto, size_t len) {
  uint32_t acc = sum(&p[12], 8);
  acc += proto + static_cast<uint32_t>(len);
  return static_cast<uint16_t>(acc);
}

TEST(CalcChecksums, IPv4UdpAndTcpVerify) {
  auto u = testing::UDP4("192.0.2.1", 1234, "198.51.100.7", 53, {1, 2, 3, 4, 5});
  u[10] = u[11] = u[26] = u[27] = 0xAA;  // garbage that must be replaced
  ASSERT_FALSE(CalcChecksums(u, nullptr));
  EXPECT_EQ(sum(u.data(), 20), 0xFFFF);
  // The segment is 8 + 5 = 13 bytes, so this also covers the odd-length padding; the TCP case
  // below does too, with 20 + 3 = 23.
  EXPECT_EQ(sum(&u[20], u.size() - 20, pseudoSum(u, 17, u.size() - 20)), 0xFFFF);

  auto t = testing::TCP4("192.0.2.1", 40000, "198.51.100.7", 443, testing::kSYN, {9, 9, 9});
  t[36] = t[37] = 0;
  ASSERT_FALSE(CalcChecksums(t, nullptr));
  EXPECT_EQ(sum(t.data(), 20), 0xFFFF);
  EXPECT_EQ(sum(&t[20], t.size() - 20, pseudoSum(t, 6, t.size() - 20)), 0xFFFF);

  // A known header: the classic example from RFC 1071's companion texts.
  std::vector<uint8_t> h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                            0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The header announces 0x73 = 115 bytes in total, so the buffer must grow to that or the packet
  // would be rejected as truncated.
  h.resize(0x73, 0);
  h[20 + 4] = 0;
  h[20 + 5] = 0x73 - 20;  // UDP length
  ASSERT_FALSE(CalcChecksums(h, nullptr));
  // The header words add up to 0x2479C with the checksum as 0; folding the carry gives 0x479E, and
  // its complement is 0xB861.
  EXPECT_EQ(h[10], 0xb8);
  EXPECT_EQ(h[11], 0x61);
}

TEST(CalcChecksums, RejectsWhatItCannotParse) {
  std::vector<uint8_t> empty;
  std::vector<uint8_t> shortIP = {0x45, 0, 0, 20};
  auto longer = testing::UDP4("192.0.2.1", 1, "192.0.2.2", 2, {1, 2});
  // Only the low length byte changes: the header now claims 200 bytes while the packet has 20 + 8
  // + 2 = 30.
  longer[3] = 200;  // total length beyond the buffer
  auto badUDP = testing::UDP4("192.0.2.1", 1, "192.0.2.2", 2, {1, 2});
  // Here the IP header is consistent, and the UDP length of 40 exceeds the 10 bytes of the
  // datagram.
  badUDP[25] = 40;  // UDP length beyond the datagram
  for (auto* p : {&empty, &shortIP, &longer, &badUDP}) {
    core::Error e = CalcChecksums(*p, nullptr);
    ASSERT_TRUE(e);
    // rfind with start 0 can match only at the beginning, so this checks the prefix.
    EXPECT_EQ(e.text().rfind("контрольные суммы: ", 0), 0u) << e.text();
    EXPECT_EQ(ErrnoOf(e), EINVAL);
  }
  // A fragment gets its IP checksum; its transport checksum is left as it was.
  auto frag = testing::UDP4("192.0.2.1", 1, "192.0.2.2", 2, {1, 2}, 0x2000);
  // 0x2000 is the more-fragments flag with offset 0, so a UDP header is present although the
  // datagram is incomplete. The marker is written after the builder's own CalcChecksums call, so
  // only the call below could overwrite it.
  frag[26] = 0x12;
  frag[27] = 0x34;
  ASSERT_FALSE(CalcChecksums(frag, nullptr));
  EXPECT_EQ(sum(frag.data(), 20), 0xFFFF);
  EXPECT_EQ(frag[26], 0x12);
}

TEST(CalcChecksums, IPv6Udp) {
  auto u = testing::UDP6("2001:db8::1", 5000, "2001:db8::2", 53, {1, 2, 3});
  u[46] = u[47] = 0;
  ASSERT_FALSE(CalcChecksums(u, nullptr));
  // IPv6 has no header checksum, so only UDP is verified. The pseudo-header takes the 32 address
  // bytes at 8, then next header 17 and the UDP length, 51 - 40 = 11.
  uint32_t acc = sum(&u[8], 32);
  acc += 17 + static_cast<uint32_t>(u.size() - 40);
  EXPECT_EQ(sum(&u[40], u.size() - 40, acc), 0xFFFF);
}

}  // namespace
}  // namespace vb::windivert
