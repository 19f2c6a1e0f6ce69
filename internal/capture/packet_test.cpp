/*
 * Checks the packet functions against hand-written bytes and against each other. Valid packets
 * come from the builder or are filled in by hand, then single bytes are changed to reach one
 * rejection rule at a time. The TCP test parses, rewrites and parses again, which shows that the
 * rewritten fields land where the parser reads them.
 */
#include "internal/capture/packet.h"

#include <gtest/gtest.h>

namespace vb::capture {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed literals.
net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

std::vector<uint8_t> udpPacket(size_t payload = 4) {
  std::vector<uint8_t> pl(payload, 0xAB);
  return buildUDP4(AP("192.168.1.10:50000"), AP("8.8.8.8:27015"), 7, pl);
}

TEST(Packet, BuildLayoutAndParseBack) {
  std::vector<uint8_t> pl = {1, 2, 3};
  auto p = buildUDP4(AP("[::ffff:1.2.3.4]:53"), AP("10.0.0.2:40000"), 0xBEEF, pl);
  // Total length is 28 + 3 = 31 and UDP length 8 + 3 = 11; 0x9C40 is port 40000. The mapped source
  // address comes out as plain 1, 2, 3, 4.
  std::vector<uint8_t> want = {0x45, 0, 0, 31, 0xBE, 0xEF, 0,    0,    64, 17, 0, 0, 1, 2, 3, 4,
                               10,   0, 0, 2,  0,    53,   0x9C, 0x40, 0,  11, 0, 0, 1, 2, 3};
  EXPECT_EQ(p, want);
  UDP4 u;
  ASSERT_TRUE(parseUDP4(p, u));
  EXPECT_EQ(u.src, AP("1.2.3.4:53"));
  EXPECT_EQ(u.dst, AP("10.0.0.2:40000"));
  ASSERT_EQ(u.payload.size(), 3u);
  EXPECT_EQ(u.payload.data(), p.data() + 28);
}

TEST(Packet, UDPParseRejects) {
  // The numbers sit just past the limits of a 32-byte packet with a 20-byte header: UDP length 13
  // exceeds 32 - 20 = 12, total 33 exceeds the buffer, and total 27 is below 20 + 8.
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    bool ok;
  } cases[] = {
      {"plain", [](std::vector<uint8_t>&) {}, true},
      {"dont-fragment allowed", [](std::vector<uint8_t>& p) { p[6] = 0x40; }, true},
      {"more fragments", [](std::vector<uint8_t>& p) { p[6] = 0x20; }, false},
      {"fragment offset", [](std::vector<uint8_t>& p) { p[7] = 0x01; }, false},
      {"version 6", [](std::vector<uint8_t>& p) { p[0] = 0x65; }, false},
      {"IHL 4", [](std::vector<uint8_t>& p) { p[0] = 0x44; }, false},
      {"TCP", [](std::vector<uint8_t>& p) { p[9] = 6; }, false},
      {"UDP length 7", [](std::vector<uint8_t>& p) { p[25] = 7; }, false},
      {"UDP length beyond IP", [](std::vector<uint8_t>& p) { p[25] = 13; }, false},
      {"UDP length shorter is fine", [](std::vector<uint8_t>& p) { p[25] = 10; }, true},
      {"total beyond buffer", [](std::vector<uint8_t>& p) { p[3] = 33; }, false},
      {"total below header+8", [](std::vector<uint8_t>& p) { p[3] = 27; }, false},
      {"short buffer", [](std::vector<uint8_t>& p) { p.resize(19); }, false},
      {"IHL beyond buffer", [](std::vector<uint8_t>& p) { p[0] = 0x4F; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = udpPacket();  // 32 bytes
    c.mutate(p);
    UDP4 u;
    EXPECT_EQ(parseUDP4(p, u), c.ok);
  }
  auto p = udpPacket();
  p[25] = 10;
  UDP4 u;
  ASSERT_TRUE(parseUDP4(p, u));
  EXPECT_EQ(u.payload.size(), 2u);  // the UDP length decides, not the IP total length
}

TEST(Packet, TCPParseAndRewrite) {
  // A 20-byte IP header and a 20-byte TCP header, the smallest packet parseTCP4 accepts. Its IP
  // total length stays zero, which that parser does not look at.
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45;
  p[9] = 6;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 10;
  p[16] = 8, p[17] = 8, p[18] = 4, p[19] = 4;
  p[20] = 0xC3, p[21] = 0x50;  // 50000
  p[22] = 0x01, p[23] = 0xBB;  // 443
  p[24] = 0xAA;                // sequence number stays
  p[33] = TCPFlagSYN;
  TCP4 t;
  ASSERT_TRUE(parseTCP4(p, t));
  EXPECT_EQ(t.src, AP("192.168.1.10:50000"));
  EXPECT_EQ(t.dst, AP("8.8.4.4:443"));
  EXPECT_EQ(t.flags, TCPFlagSYN);
  rewriteTCP4(p, t.ipHeaderLen, AP("8.8.4.4:50000"), AP("192.168.1.10:41000"));
  ASSERT_TRUE(parseTCP4(p, t));
  EXPECT_EQ(t.src, AP("8.8.4.4:50000"));
  EXPECT_EQ(t.dst, AP("192.168.1.10:41000"));
  EXPECT_EQ(p[24], 0xAA);
  auto frag = p;
  frag[6] = 0x20;
  EXPECT_FALSE(parseTCP4(frag, t));
  auto shortp = p;
  // One byte less than 20 + 20, so the TCP header no longer fits.
  shortp.resize(39);
  EXPECT_FALSE(parseTCP4(shortp, t));
}

}  // namespace
}  // namespace vb::capture
