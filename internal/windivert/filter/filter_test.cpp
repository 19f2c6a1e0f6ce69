// The filter language: operators and fields behave as documented, and malformed filters are
// rejected at the right byte. The filters capture builds are tested with their builder.
#include "internal/windivert/filter/filter.h"
#include "internal/windivert/testing.h"
#include "internal/windivert/windivert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vb::windivert::filter {
namespace {

using testing::OutboundAddr;
using testing::TCP4;
using testing::UDP4;
using testing::UDP6;

// EXPECT_TRUE records a failure without stopping the test, so a filter that does not compile comes
// back as an empty Program, which rejects every packet, and the caller's remaining rows still run.
Program compile(const std::string& f) {
  auto p = Compile(f, LayerNetwork);
  EXPECT_TRUE(p) << f << ": " << (p ? "" : p.error().message);
  return p ? *p : Program{};
}

// One outbound address record with interface 7 serves every row, which is why `ifIdx == 7` can
// hold.
TEST(FilterLanguage, OperatorsAndFields) {
  auto out = OutboundAddr(7);
  // Three payload bytes fix the lengths checked below: 8 + 3 = 11 for udp.Length and 20 + 8 + 3 =
  // 31 for ip.Length.
  auto udp = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {1, 2, 3});
  auto syn = TCP4("10.0.0.2", 40000, "8.8.8.8", 443, testing::kSYN);
  auto frag = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {}, 0x2000);    // more fragments
  // The IPv4 offset counts units of 8 bytes, so 16 means byte 128 of the datagram, past the UDP
  // header; hence `udp` must miss here.
  auto later = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {}, 0x0010);   // offset 16
  auto dfOnly = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {}, 0x4000);  // don't fragment
  auto v6 = UDP6("2001:db8::1", 5000, "2001:db8::2", 53);
  struct L {
    const char* filter;
    const std::vector<uint8_t>* pkt;
    bool want;
  };
  // Some rows reach special paths of the compiler: `1000 < udp.SrcPort` is turned round to
  // udp.SrcPort > 1000, `1 == 1 and 2 > 1` folds to constants and emits no tests, and in
  // `tcp?tcp.DstPort == 80:false` the lexer must cut `80:false` at the colon.
  std::vector<L> cases = {
      {"true", &udp, true},
      {"false", &udp, false},
      {"udp && !tcp", &udp, true},
      {"udp || tcp", &syn, true},
      {"not udp", &syn, true},
      {"UDP AND Udp.DstPort == 53", &udp, true},
      {"53 == udp.DstPort", &udp, true},
      {"1000 < udp.SrcPort", &udp, true},
      {"udp.DstPort = 0x35", &udp, true},
      {"udp.DstPort >= 53 and udp.DstPort <= 53", &udp, true},
      {"udp.DstPort > 53 or udp.DstPort < 53", &udp, false},
      {"udp.PayloadLength == 3 and udp.Length == 11", &udp, true},
      {"ip.Protocol == 17 and ip.TTL == 64 and ip.Length == 31", &udp, true},
      {"ip.SrcAddr == 10.0.0.2 and ip.DstAddr == 8.8.8.8", &udp, true},
      {"ip.DstAddr == ::ffff:8.8.8.8", &udp, true},
      {"ifIdx == 7 and outbound and !inbound", &udp, true},
      {"tcp.Syn and !tcp.Ack and tcp.DstPort == 443", &syn, true},
      {"tcp.Syn == 1 and tcp.Fin == 0 and tcp.PayloadLength == 0", &syn, true},
      {"tcp ? tcp.DstPort == 443 : udp.DstPort == 53", &syn, true},
      {"tcp ? tcp.DstPort == 80 : udp.DstPort == 53", &udp, true},
      {"tcp?tcp.DstPort == 80:false", &udp, false},
      {"tcp.DstPort == 443", &udp, false},  // a missing field fails the test...
      {"tcp.DstPort != 443", &udp, false},  // ...whatever the operator
      {"not tcp.DstPort == 443", &udp, true},
      {"fragment and udp and ip.MF", &frag, true},
      {"fragment", &later, true},
      {"udp", &later, false},  // no transport header in a later fragment
      {"fragment or !ip.DF", &dfOnly, false},
      {"ipv6 and !ip and udp.DstPort == 53", &v6, true},
      {"ipv6.DstAddr == 2001:db8::2 and ipv6.SrcAddr < 2001:db8::2", &v6, true},
      {"ip.DstAddr == 8.8.8.8", &v6, false},
      {"((udp)) and (true or false) and !(false)", &udp, true},
      {"1 == 1 and 2 > 1", &udp, true},
      {"zero == 0 and length == 31", &udp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Program p = compile(c.filter);
    EXPECT_EQ(p.Eval(*c.pkt, out), c.want);
  }
}

// Zero is expected where the root is neither a protocol test nor an `and` containing one: `udp or
// tcp`, `not udp` and the conditional have other root kinds, and `outbound` names no protocol.
TEST(FilterLanguage, RequiredProtocolOnlyWhenTheFilterDemandsIt) {
  struct R {
    std::string filter;
    uint8_t want;
  };
  std::vector<R> cases = {
      {"outbound and ip and udp and (udp.DstPort == 53 or ip.DstAddr < 224.0.0.0)", 17},
      {"outbound and !loopback and tcp and ip.DstAddr != 10.0.0.1", 6},
      {"icmp", 1},
      {"outbound and ip.Protocol == 47", 47},
      {"udp or tcp", 0},
      {"not udp", 0},
      {"tcp ? true : udp", 0},
      {"outbound", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(compile(c.filter).RequiredProtocol(), c.want);
  }
}

TEST(FilterLanguage, MalformedFiltersReportTheFaultyByte) {
  struct E {
    std::string filter;
    uint32_t pos;
    const char* message;
  };
  // At the end of the text the position equals its length, hence 3 for three blanks and 12 for
  // `outbound and`. In the last row each parenthesis adds one level, so the token at byte 129 is
  // the first read at depth 129, over kMaxDepth = 128.
  std::vector<E> cases = {
      {"", 0, "пустой фильтр"},
      {"   ", 3, "пустой фильтр"},
      {"outbound and", 12, "неожиданный конец фильтра"},
      {"outbound and foo", 13, "неизвестное поле «foo»"},
      {"(udp", 4, "ожидалась «)»"},
      {"udp)", 3, "ожидался конец фильтра"},
      {"udp.DstPort == 1.2.3", 15, "неверный адрес"},
      {"ip.DstAddr == 1.2.3.256", 14, "неверный адрес"},
      {"udp.DstPort == 99999999999999999999999", 15, "число слишком велико"},
      {"udp.DstPort == 12ab", 15, "неверное число"},
      {"udp # 1", 4, "недопустимый символ"},
      {"udp & tcp", 4, "недопустимый символ"},
      {"ip.DstAddr == ::1", 14, "адрес IPv6 нельзя сравнивать с этим полем"},
      {"tcp ? udp", 9, "ожидалось «:»"},
      {"udp.SrcPort == udp.DstPort", 15, "нельзя сравнивать два поля"},
      {"udp == ==", 7, "ожидалось поле или значение"},
      {"udp and\0tcp", 7, "недопустимый символ"},
      {std::string(200, '(') + "udp" + std::string(200, ')'), 129, "слишком глубокая вложенность"},
  };
  // A literal converted to std::string ends at its first NUL, so the table row holds just `udp
  // and`; the explicit length 11 keeps the rest. Index 16 is that row's place and must follow it
  // if rows move.
  cases[16].filter = std::string("udp and\0tcp", 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(core::quote(c.filter));
    auto p = Compile(c.filter, LayerNetwork);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.message);
    EXPECT_EQ(p.error().pos, c.pos);
  }
}

TEST(FilterLanguage, LimitsAndLayers) {
  EXPECT_FALSE(Compile("udp", 1));  // only the network layer exists here
  // Blank text within the limit would be reported as an empty filter, so the message shows that
  // length is checked before parsing.
  std::string huge(kMaxFilterLen + 1, ' ');
  auto p = Compile(huge, LayerNetwork);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "фильтр слишком длинный");
  // Too many tests are refused rather than compiled without bound.
  std::string many = "udp";
  // Gives 4097 terms, one over kMaxTests, in 3 + 4096 * 8 = 32771 bytes, so the length limit does
  // not trip first.
  for (size_t i = 0; i < kMaxTests; ++i) many += " and udp";
  auto m = Compile(many, LayerNetwork);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "слишком много проверок в фильтре");
}

}  // namespace
}  // namespace vb::windivert::filter
