// The filters capture opens, compiled by the diversion layer and run on crafted packets: what
// reaches the capturer and what never leaves the kernel for it.
#include "internal/capture/filters.h"

#include "internal/windivert/filter/filter.h"
#include "internal/windivert/testing.h"
#include "internal/windivert/windivert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vb::capture {
namespace {

using windivert::Address;
using windivert::LayerNetwork;
using windivert::filter::Compile;
using windivert::filter::Program;
using windivert::testing::OutboundAddr;
using windivert::testing::TCP4;
using windivert::testing::UDP4;
using windivert::testing::UDP6;
namespace testing = windivert::testing;

// The parse result is dereferenced unchecked, so the literal must be a valid address and port.
net::AddrPort ap(const char* s) { return *net::AddrPort::Parse(s); }

// A filter that does not compile is reported with its text and the compiler's message. EXPECT does
// not end the test, so an empty Program is returned for the caller to go on with.
Program compile(const std::string& f) {
  auto p = Compile(f, LayerNetwork);
  EXPECT_TRUE(p) << f << ": " << (p ? "" : p.error().message);
  return p ? *p : Program{};
}

// One packet with the address metadata it is evaluated under. Direction and loopback are read from
// addr rather than from the packet bytes, which is why the same packet can have different
// outcomes.
struct Case {
  const char* name;
  std::vector<uint8_t> pkt;
  Address addr;
  bool want;
};

// Still outbound, with the loopback bit added, so a refusal can come only from the "!loopback"
// term.
Address loopbackOut() {
  Address a = OutboundAddr();
  a.bits |= Address::kLoopbackBit;
  return a;
}

// The trace names the failing row, since every row shares this one expectation.
void runCases(const Program& p, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.Eval(c.pkt, c.addr), c.want);
  }
}

TEST(CaptureFilters, UdpFilterWithoutDnsAndWithExclusions) {
  // Two exclusions show that the clauses add up. The relay rows then vary the port and the host
  // separately, because an exclusion covers one pair and neither the whole host nor the port
  // everywhere.
  Program p = compile(udpFilter(false, {ap("203.0.113.7:4000"), ap("198.51.100.1:27015")}));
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

// With DNS on, port 53 is diverted even to private and multicast destinations, as those would
// otherwise fail the range test. Other ports to the same private host stay refused.
TEST(CaptureFilters, UdpFilterWithDns) {
  // The excluded endpoint uses port 53 on purpose: the DNS exception must not override an
  // exclusion, or the tunnel's own packets would be diverted.
  Program p = compile(udpFilter(true, {ap("203.0.113.7:53")}));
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

// The filter does not look at TCP flags, so a SYN and a later ACK are both diverted. UDP to the
// same address and port is refused by the "tcp" term.
TEST(CaptureFilters, TcpFilter) {
  Program p = compile(tcpFilter({ap("203.0.113.7:443")}));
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

TEST(CaptureFilters, IPv4MappedExclusionsAndTheProtocolTheKernelFiltersOn) {
  // The tunnel reports relay addresses as it resolved them, mapped ones included.
  Program p = compile(udpFilter(false, {ap("[::ffff:5.6.7.8]:443")}));
  EXPECT_FALSE(p.Eval(UDP4("10.0.0.2", 5000, "5.6.7.8", 443), OutboundAddr()));
  EXPECT_TRUE(p.Eval(UDP4("10.0.0.2", 5000, "5.6.7.8", 444), OutboundAddr()));
  // 17 is the IP protocol number of UDP and 6 that of TCP. The compiler has to derive it from the
  // filter, including the DNS variant, whose "or" sits inside parentheses.
  EXPECT_EQ(p.RequiredProtocol(), 17);
  EXPECT_EQ(compile(udpFilter(true, {})).RequiredProtocol(), 17);
  EXPECT_EQ(compile(tcpFilter({})).RequiredProtocol(), 6);
}

TEST(CaptureFilters, TheMostRelayEndpointsATunnelHasStillCompile) {
  std::vector<net::AddrPort> ex;
  for (int i = 0; i < 255; ++i) {
    ex.push_back(
        {*net::Addr::Parse("203.0.113." + std::to_string(i)), static_cast<uint16_t>(4000 + i)});
  }
  // All three variants are compiled because their fixed parts differ in length and each adds 255
  // clauses to its own.
  for (const auto& f : {udpFilter(true, ex), udpFilter(false, ex), tcpFilter(ex)}) {
    auto big = Compile(f, LayerNetwork);
    ASSERT_TRUE(big) << big.error().message;
  }
  // Compiling is not enough: an endpoint deep in the list must still be excluded, and its
  // neighbouring port must still pass.
  Program p = compile(udpFilter(true, ex));
  EXPECT_FALSE(p.Eval(UDP4("10.0.0.2", 5000, "203.0.113.200", 4200), OutboundAddr()));
  EXPECT_TRUE(p.Eval(UDP4("10.0.0.2", 5000, "203.0.113.200", 4201), OutboundAddr()));
}

}  // namespace
}  // namespace vb::capture
