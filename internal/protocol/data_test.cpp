/*
 * Checks the flow prefix byte by byte, its parsing at the shortest lengths, and the routing rule
 * on addresses inside and just outside the blocked ranges.
 */
#include "internal/protocol/data.h"

#include <gtest/gtest.h>

namespace vb::protocol {
namespace {

net::Addr A(const char* s) { return *net::Addr::Parse(s); }

TEST(Data, AppendAndParse) {
  Flow f{{A("1.2.3.4"), 27015}, 50000};
  Bytes payload = {0xde, 0xad};
  Bytes out = {0x99};
  AppendData(out, f, payload);
  // After the existing 0x99 come the address, then 27015 as 0x6987 and 50000 as 0xC350, high byte
  // first.
  Bytes want = {0x99, 1, 2, 3, 4, 0x69, 0x87, 0xc3, 0x50, 0xde, 0xad};
  EXPECT_EQ(out, want);
  auto d = ParseData(View(out).subspan(1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Flow, f);
  ASSERT_EQ(d->Payload.size(), 2u);
  // Offset 9 is the 0x99 byte plus the 8-byte prefix, so the payload is valid only while out keeps
  // its storage.
  EXPECT_EQ(d->Payload.data(), out.data() + 9);  // a view, not a copy
}

TEST(Data, MappedAddressWritesSamePrefix) {
  Bytes a, b;
  AppendData(a, {{A("5.6.7.8"), 1}, 2}, {});
  AppendData(b, {{A("::ffff:5.6.7.8"), 1}, 2}, {});
  EXPECT_EQ(a, b);
}

TEST(Data, ParseLengths) {
  Bytes eight(8, 0);
  auto d = ParseData(eight);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Payload.empty());
  EXPECT_TRUE(ParseData(View(eight).first(7)).error().is(ErrShortPacket));
}

TEST(Routable, Table) {
  for (const char* yes : {"8.8.8.8", "168.63.129.17", "1.1.1.1", "100.63.255.255", "198.20.0.0"}) {
    EXPECT_TRUE(Routable(A(yes))) << yes;
  }
  for (const char* no : {"10.1.2.3",
                         "172.31.0.1",
                         "100.64.0.1",
                         "168.63.129.16",
                         "192.0.2.5",
                         "198.19.255.255",
                         "240.0.0.1",
                         "255.255.255.255",
                         "127.0.0.1",
                         "169.254.1.1",
                         "224.0.0.251",
                         "0.0.0.0",
                         "0.1.2.3",
                         "192.168.1.1",
                         "192.0.0.8",
                         "198.51.100.1",
                         "203.0.113.9",
                         "::1",
                         "2001:4860:4860::8888",
                         "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(Routable(A(no))) << no;
  }
  EXPECT_FALSE(Routable(net::Addr()));
  ASSERT_EQ(ReservedNetworks().size(), 9u);
  // Checking an entry by index fixes the table's order as well as its size.
  EXPECT_EQ(ReservedNetworks()[2].ToString(), "168.63.129.16/32");
}

}  // namespace
}  // namespace vb::protocol
