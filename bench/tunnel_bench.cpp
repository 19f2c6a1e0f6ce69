// Client::Send: one data datagram sealed once and written to every chosen path (loopback sinks
// that nobody reads), and the heap allocations it makes — the send path must make none.
#include "bench/alloc_counter.h"
#include "internal/protocol/credentials.h"
#include "internal/tunnel/client.h"
#include "internal/tunnel/udp.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace vb;

namespace {

void BM_Client_Send(benchmark::State& st) {
  const int paths = static_cast<int>(st.range(0));
  std::vector<tunnel::udp::Socket> sinks;
  tunnel::Config cfg;
  cfg.PSK = "benchmark psk";
  for (int i = 0; i < paths; ++i) {
    sinks.push_back(std::move(*tunnel::udp::Socket::Listen(*net::AddrPort::Parse("127.0.0.1:0"))));
    cfg.Paths.push_back({"p" + std::to_string(i), sinks.back().LocalAddr().ToString(), ""});
  }
  auto c = tunnel::Client::New(cfg);
  if (!c) {
    st.SkipWithError(c.error().text().c_str());
    return;
  }
  protocol::Flow f{*net::AddrPort::Parse("8.8.8.8:27015"), 50000};
  std::vector<uint8_t> payload(static_cast<size_t>(st.range(1)), 0x5a);
  (void)(*c)->Send(f, payload);  // the thread's buffers and cipher context
  uint64_t before = bench::AllocCount();
  for (auto _ : st) {
    auto e = (*c)->Send(f, payload);
    benchmark::DoNotOptimize(e);
  }
  st.counters["allocs/op"] =
      static_cast<double>(bench::AllocCount() - before) / static_cast<double>(st.iterations());
}

BENCHMARK(BM_Client_Send)->Args({1, 100})->Args({2, 100})->Args({1, 1200});

}  // namespace

BENCHMARK_MAIN();
