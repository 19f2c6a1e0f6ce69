// The filter language: the capture filters decide correctly on crafted packets, the language's
// operators and fields behave as documented, and malformed filters are rejected at the right
// byte.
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

constexpr const char* kNonPrivate =
    "(ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and ip.DstAddr < 224.0.0.0";

struct Excl {
  std::string addr;
  int port;
};

// The filters capture opens, written out the way capture builds them.
std::string udpFilter(bool dns, const std::vector<Excl>& ex) {
  std::string f = "outbound and !loopback and ip and udp";
  if (dns) {
    f += std::string(" and (udp.DstPort == 53 or (") + kNonPrivate + "))";
  } else {
    f += std::string(" and udp.DstPort != 53 and ") + kNonPrivate;
  }
  for (const auto& e : ex) {
    f += " and (ip.DstAddr != " + e.addr + " or udp.DstPort != " + std::to_string(e.port) + ")";
  }
  return f;
}

std::string tcpFilter(const std::vector<Excl>& ex) {
  std::string f = std::string("outbound and !loopback and ip and tcp and ") + kNonPrivate;
  for (const auto& e : ex) {
    f += " and (ip.DstAddr != " + e.addr + " or tcp.DstPort != " + std::to_string(e.port) + ")";
  }
  return f;
}

Program compile(const std::string& f) {
  auto p = Compile(f, LayerNetwork);
  EXPECT_TRUE(p) << f << ": " << (p ? "" : p.error().message);
  return p ? *p : Program{};
}

struct Case {
  const char* name;
  std::vector<uint8_t> pkt;
  Address addr;
  bool want;
};

Address loopbackOut() {
  Address a = OutboundAddr();
  a.bits |= Address::kLoopbackBit;
  return a;
}

void runCases(const Program& p, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.Eval(c.pkt, c.addr), c.want);
  }
}

TEST(FilterCapture, UdpFilterWithoutDnsAndWithExclusions) {
  Program p = compile(udpFilter(false, {{"203.0.113.7", 4000}, {"198.51.100.1", 27015}}));
  auto out = OutboundAddr();
  runCases(
      p, {
             {"public game server", UDP4("10.0.0.2", 5000, "8.8.8.8", 5000), out, true},
             {"dns is left alone", UDP4("10.0.0.2", 5000, "8.8.8.8", 53), out, false},
             {"10/8", UDP4("10.0.0.2", 5000, "10.1.2.3", 5000), out, false},
             {"shared range low end", UDP4("10.0.0.2", 5000, "100.64.0.0", 5000), out, false},
             {"just below shared range", UDP4("10.0.0.2", 5000, "100.63.255.255", 5000), out, true},
             {"just above shared range", UDP4("10.0.0.2", 5000, "100.128.0.0", 5000), out, true},
             {"link-local", UDP4("10.0.0.2", 5000, "169.254.1.1", 5000), out, false},
             {"172.16/12 high end", UDP4("10.0.0.2", 5000, "172.31.255.255", 5000), out, false},
             {"172.32", UDP4("10.0.0.2", 5000, "172.32.0.1", 5000), out, true},
             {"192.168/16", UDP4("10.0.0.2", 5000, "192.168.1.1", 5000), out, false},
             {"multicast", UDP4("10.0.0.2", 5000, "224.0.0.251", 5353), out, false},
             {"broadcast", UDP4("10.0.0.2", 5000, "255.255.255.255", 5000), out, false},
             {"last unicast", UDP4("10.0.0.2", 5000, "223.255.255.255", 5000), out, true},
             {"relay endpoint", UDP4("10.0.0.2", 5000, "203.0.113.7", 4000), out, false},
             {"second relay endpoint", UDP4("10.0.0.2", 5000, "198.51.100.1", 27015), out, false},
             {"relay host, other port", UDP4("10.0.0.2", 5000, "203.0.113.7", 4001), out, true},
             {"relay port, other host", UDP4("10.0.0.2", 5000, "203.0.113.8", 4000), out, true},
             {"inbound", UDP4("8.8.8.8", 5000, "10.0.0.2", 5000), Address{}, false},
             {"loopback", UDP4("10.0.0.2", 5000, "8.8.8.8", 5000), loopbackOut(), false},
             {"tcp", TCP4("10.0.0.2", 5000, "8.8.8.8", 5000, testing::kSYN), out, false},
             {"ipv6", UDP6("2001:db8::1", 5000, "2001:db8::2", 5000), out, false},
             {"truncated header", std::vector<uint8_t>{0x45, 0, 0}, out, false},
         });
}

TEST(FilterCapture, UdpFilterWithDns) {
  Program p = compile(udpFilter(true, {{"203.0.113.7", 53}}));
  auto out = OutboundAddr();
  runCases(
      p,
      {
          {"dns to a private resolver", UDP4("10.0.0.2", 5000, "192.168.1.1", 53), out, true},
          {"other port to a private host", UDP4("10.0.0.2", 5000, "192.168.1.1", 5000), out, false},
          {"dns to a public resolver", UDP4("10.0.0.2", 5000, "8.8.8.8", 53), out, true},
          {"dns to multicast", UDP4("10.0.0.2", 5000, "224.0.0.251", 53), out, true},
          {"public game server", UDP4("10.0.0.2", 5000, "8.8.8.8", 5000), out, true},
          {"excluded relay on port 53", UDP4("10.0.0.2", 5000, "203.0.113.7", 53), out, false},
      });
}

TEST(FilterCapture, TcpFilter) {
  Program p = compile(tcpFilter({{"203.0.113.7", 443}}));
  auto out = OutboundAddr();
  runCases(p, {
                  {"syn to a public server", TCP4("10.0.0.2", 40000, "8.8.8.8", 443, testing::kSYN),
                   out, true},
                  {"ack to a public server", TCP4("10.0.0.2", 40000, "8.8.8.8", 443, testing::kACK),
                   out, true},
                  {"private server", TCP4("10.0.0.2", 40000, "10.0.0.9", 443, testing::kSYN), out,
                   false},
                  {"relay endpoint", TCP4("10.0.0.2", 40000, "203.0.113.7", 443, testing::kSYN),
                   out, false},
                  {"relay, other port", TCP4("10.0.0.2", 40000, "203.0.113.7", 80, testing::kSYN),
                   out, true},
                  {"udp", UDP4("10.0.0.2", 40000, "8.8.8.8", 443), out, false},
              });
}

TEST(FilterLanguage, OperatorsAndFields) {
  auto out = OutboundAddr(7);
  auto udp = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {1, 2, 3});
  auto syn = TCP4("10.0.0.2", 40000, "8.8.8.8", 443, testing::kSYN);
  auto frag = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {}, 0x2000);    // more fragments
  auto later = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {}, 0x0010);   // offset 16
  auto dfOnly = UDP4("10.0.0.2", 5000, "8.8.8.8", 53, {}, 0x4000);  // don't fragment
  auto v6 = UDP6("2001:db8::1", 5000, "2001:db8::2", 53);
  struct L {
    const char* filter;
    const std::vector<uint8_t>* pkt;
    bool want;
  };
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

TEST(FilterLanguage, RequiredProtocolOnlyWhenTheFilterDemandsIt) {
  struct R {
    std::string filter;
    uint8_t want;
  };
  std::vector<R> cases = {
      {udpFilter(true, {{"203.0.113.7", 4000}}), 17},
      {tcpFilter({}), 6},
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
  std::string huge(kMaxFilterLen + 1, ' ');
  auto p = Compile(huge, LayerNetwork);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "фильтр слишком длинный");
  // 255 relay exclusions (the most paths a tunnel has) still compile.
  std::vector<Excl> ex;
  for (int i = 0; i < 255; ++i) ex.push_back({"203.0.113." + std::to_string(i), 4000 + i});
  auto big = Compile(udpFilter(true, ex), LayerNetwork);
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->Eval(UDP4("10.0.0.2", 5000, "203.0.113.200", 4200), OutboundAddr()));
  EXPECT_TRUE(big->Eval(UDP4("10.0.0.2", 5000, "203.0.113.200", 4201), OutboundAddr()));
  // Too many tests are refused rather than compiled without bound.
  std::string many = "udp";
  for (size_t i = 0; i < kMaxTests; ++i) many += " and udp";
  auto m = Compile(many, LayerNetwork);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "слишком много проверок в фильтре");
}

}  // namespace
}  // namespace vb::windivert::filter
