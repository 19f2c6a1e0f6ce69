/*
 * Checks parsing, formatting, unmapping and prefix matching by feeding in text and comparing the
 * formatted or parsed result. Refused input matters as much as accepted input, so the tables mix
 * both, and SCOPED_TRACE names the entry that failed.
 */
#include "internal/net/addr.h"

#include <gtest/gtest.h>

namespace vb::net {
namespace {

TEST(Addr, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"8.8.8.8", true, "8.8.8.8"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"256.1.1.1", false, ""},
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"01.2.3.4", false, ""},
      {"", false, ""},
      {"::1", true, "::1"},
      {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
      {"1.2.3.4 ", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = Addr::Parse(c.in);
    // ASSERT rather than EXPECT: it leaves the test on a mismatch, so a is not dereferenced while
    // empty.
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->ToString(), c.out);
    }
  }
}

TEST(Addr, UnmapTurnsMappedIntoPlainV4) {
  auto m = *Addr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(m.Is6());
  EXPECT_TRUE(m.Is4In6());
  EXPECT_EQ(m.Unmap(), *Addr::Parse("10.0.0.1"));
  EXPECT_EQ(Addr::Parse("::1")->Unmap(), *Addr::Parse("::1"));
  EXPECT_EQ(Addr::Parse("1.2.3.4")->V4(), 0x01020304u);
}

TEST(AddrPort, Parse) {
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:80")->ToString(), "1.2.3.4:80");
  EXPECT_EQ(AddrPort::Parse("[::1]:53")->ToString(), "[::1]:53");
  // These fail in turn for no colon, an empty port, a port above 65535, an unbracketed IPv6 host,
  // a host that is no address, and a sign.
  for (const char* bad :
       {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:53", "host:1", "1.2.3.4:-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AddrPort::Parse(bad).has_value());
  }
}

TEST(Prefix, ContainsAndMasked) {
  auto p = *Prefix::Parse("100.64.0.0/10");
  EXPECT_TRUE(p.Contains(*Addr::Parse("100.64.0.1")));
  // The last address of the /10; the next line takes the first one past it.
  EXPECT_TRUE(p.Contains(*Addr::Parse("100.127.255.255")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("100.128.0.0")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("::ffff:100.64.0.1")));
  EXPECT_EQ(Prefix::Parse("10.1.2.3/8")->Masked().ToString(), "10.0.0.0/8");
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*Addr::Parse("1.2.3.4")));
  EXPECT_FALSE(Prefix::Parse("1.2.3.4/33").has_value());
  EXPECT_FALSE(Prefix::Parse("1.2.3.4").has_value());
}

}  // namespace
}  // namespace vb::net
