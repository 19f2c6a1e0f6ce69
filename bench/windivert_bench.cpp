// Filter evaluation per packet for the capture's UDP filter (DNS off, two relays excluded) on
// the packets a machine sends most: a game datagram that matches, one to a private address
// that does not, a DNS query, a TCP segment; plus the allocation count per evaluation, which
// must be zero.
#include "bench/alloc_counter.h"
#include "internal/windivert/filter/filter.h"
#include "internal/windivert/testing.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace vb::windivert;

namespace {

const char* kUDPFilter =
    "outbound and !loopback and ip and udp and udp.DstPort != 53 and "
    "(ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and ip.DstAddr < 224.0.0.0 and "
    "(ip.DstAddr != 203.0.113.7 or udp.DstPort != 4000) and "
    "(ip.DstAddr != 198.51.100.1 or udp.DstPort != 27015)";

void run(benchmark::State& st, const std::vector<uint8_t>& pkt, bool want) {
  auto prog = *filter::Compile(kUDPFilter, filter::LayerNetwork);
  Address a = testing::OutboundAddr();
  if (prog.Eval(pkt, a) != want) {
    st.SkipWithError("the filter decided wrongly");
    return;
  }
  uint64_t before = vb::bench::AllocCount();
  for (auto _ : st) {
    bool r = prog.Eval(pkt, a);
    benchmark::DoNotOptimize(r);
  }
  st.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(vb::bench::AllocCount() - before) / static_cast<double>(st.iterations()));
}

void BM_Filter_UDP_GamePacket(benchmark::State& st) {
  run(st, testing::UDP4("192.168.1.20", 50000, "185.60.112.4", 7777, std::vector<uint8_t>(64, 1)),
      true);
}
void BM_Filter_UDP_PrivateDestination(benchmark::State& st) {
  run(st, testing::UDP4("192.168.1.20", 50000, "192.168.1.1", 7777), false);
}
void BM_Filter_UDP_DNSQuery(benchmark::State& st) {
  run(st, testing::UDP4("192.168.1.20", 50000, "8.8.8.8", 53), false);
}
void BM_Filter_UDP_TCPSegment(benchmark::State& st) {
  run(st, testing::TCP4("192.168.1.20", 50000, "185.60.112.4", 443, testing::kACK), false);
}
void BM_Filter_Compile_UDP(benchmark::State& st) {
  for (auto _ : st) {
    auto p = filter::Compile(kUDPFilter, filter::LayerNetwork);
    benchmark::DoNotOptimize(p);
  }
}

BENCHMARK(BM_Filter_UDP_GamePacket);
BENCHMARK(BM_Filter_UDP_PrivateDestination);
BENCHMARK(BM_Filter_UDP_DNSQuery);
BENCHMARK(BM_Filter_UDP_TCPSegment);
BENCHMARK(BM_Filter_Compile_UDP);

}  // namespace

BENCHMARK_MAIN();
