// The per-datagram cost of vorna-impair's model: one decision plus a trip through the delay
// line (push, then pop when due), with heap allocations per datagram — the forwarder must add
// next to nothing of its own to the path it impairs.
#include "bench/alloc_counter.h"
#include "internal/impair/impair.h"

#include <benchmark/benchmark.h>

#include <array>

using namespace vb::impair;

namespace {

void run(benchmark::State& st, const char* text) {
  Profile s = *ParseProfile(text);
  TimePoint t{};
  Impairment imp(s, 1, t);
  DelayLine line(8192, 2048);
  std::array<uint8_t, 128> payload{};
  uint64_t before = vb::bench::AllocCount();
  for (auto _ : st) {
    t += std::chrono::microseconds(10);  // 100,000 datagrams/s
    if (auto at = imp.Decide(t)) line.Push(*at, payload);
    while (const auto* d = line.Due(t)) {
      benchmark::DoNotOptimize(d->Data);
      line.Pop();
    }
  }
  st.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(vb::bench::AllocCount() - before) / static_cast<double>(st.iterations()));
}

void BM_Impair_Clean(benchmark::State& st) { run(st, ""); }
void BM_Impair_Loss(benchmark::State& st) { run(st, "loss=0.02,burst-loss=0.05,burst-len=4"); }
void BM_Impair_Jitter(benchmark::State& st) { run(st, "delay=30ms,jitter=10ms,reorder=1"); }
void BM_Impair_Pareto(benchmark::State& st) {
  run(st, "delay=20ms,jitter=10ms,jitter-dist=pareto");
}

}  // namespace

BENCHMARK(BM_Impair_Clean);
BENCHMARK(BM_Impair_Loss);
BENCHMARK(BM_Impair_Jitter);
BENCHMARK(BM_Impair_Pareto);
BENCHMARK_MAIN();
