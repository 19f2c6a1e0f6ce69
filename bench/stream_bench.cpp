// Throughput of an encrypted stream between a ClientStream and an accepting Stream over
// loopback TCP, next to a plain loopback TCP connection measured in the same run. Each iteration
// writes 4 MiB in chunks of the given size and waits until the receiver has read all of it, so
// sealing, the socket and opening are all inside the time. After the Google Benchmark table it
// prints MB/s per case and the stream's share of plain TCP. allocs/iter counts heap allocations
// of both ends per iteration (expected 0).
#include "bench/alloc_counter.h"
#include "bench/summary_main.h"
#include "internal/net/tcp.h"
#include "internal/protocol/stream.h"
#include "internal/testutil/testutil.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <thread>

using namespace vb;

namespace {

constexpr size_t kBytesPerIteration = 4 << 20;

// CPU seconds of the whole process (sender, receiver and kernel work done for them).
double processCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A connected loopback pair, or two nulls when the machine refuses one.
std::pair<std::unique_ptr<net::TCPConn>, std::unique_ptr<net::TCPConn>> tcpPair() {
  auto p = testutil::LoopbackPair();
  if (!p) return {};
  return std::move(*p);
}

// Reads from `from` on its own thread until end of input, counting bytes.
class Sink {
 public:
  explicit Sink(net::Conn& from)
      : th_([this, &from] {
          std::vector<uint8_t> buf(64 << 10);
          for (;;) {
            net::IOResult r = from.Read(buf);
            if (r.err) break;
            got_.fetch_add(r.n, std::memory_order_release);
            got_.notify_one();
          }
          done_ = true;
          got_.fetch_add(0);
          got_.notify_one();
        }) {}
  void WaitFor(uint64_t total) {
    for (uint64_t cur = got_.load(std::memory_order_acquire); cur < total && !done_;
         cur = got_.load(std::memory_order_acquire)) {
      got_.wait(cur, std::memory_order_acquire);
    }
  }
  void Join() { th_.join(); }

 private:
  std::atomic<uint64_t> got_{0};
  std::atomic<bool> done_{false};
  std::thread th_;
};

void run(benchmark::State& st, net::Conn& sender, net::Conn& receiver) {
  std::vector<uint8_t> chunk(static_cast<size_t>(st.range(0)), 0x6b);
  Sink sink(receiver);
  // One chunk before counting: each thread's first frame sets up its cipher context.
  uint64_t total = chunk.size();
  if (sender.Write(chunk).err) st.SkipWithError("write failed");
  sink.WaitFor(total);
  uint64_t allocsBefore = vb::bench::AllocCount();
  double cpuBefore = processCPUSeconds();
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < kBytesPerIteration; sent += chunk.size()) {
      if (sender.Write(chunk).err) {
        st.SkipWithError("write failed");
        break;
      }
    }
    total += kBytesPerIteration;
    sink.WaitFor(total);
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Both ends together, per 4 MiB: sealing, opening and the socket path allocate nothing.
  st.counters["allocs/iter"] =
      benchmark::Counter(double(vb::bench::AllocCount() - allocsBefore) / double(st.iterations()));
  // Throughput per CPU-second of both ends: what the work costs, whatever else the machine runs.
  double cpu = processCPUSeconds() - cpuBefore;
  st.counters["MB/cpu-s"] =
      benchmark::Counter(cpu > 0 ? double(st.iterations() * kBytesPerIteration) / 1e6 / cpu : 0);
  (void)sender.CloseWrite();
  sink.Join();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytesPerIteration));
}

void BM_Loopback_PlainTCP(benchmark::State& st) {
  auto [c, s] = tcpPair();
  if (!c) {
    st.SkipWithError("no loopback connection");
    return;
  }
  run(st, *c, *s);
}

void BM_Loopback_Stream(benchmark::State& st) {
  auto [c, s] = tcpPair();
  if (!c) {
    st.SkipWithError("no loopback connection");
    return;
  }
  protocol::Credentials cred;
  cred.PSK = "benchmark stream key";
  protocol::AcceptConfig cfg;
  cfg.PSK = cred.PSK;
  std::shared_ptr<net::Conn> sconn = std::move(s);
  core::Result<std::unique_ptr<protocol::Stream>> server;
  std::thread accept([&] { server = protocol::AcceptStream(sconn, cfg); });
  auto client = protocol::ClientStream(std::move(c), cred);
  accept.join();
  if (!client || !server) {
    st.SkipWithError("handshake failed");
    return;
  }
  // The exit's side as the proxy sees it: connect, reply, then data.
  (void)(*client)->SendConnect({*net::Addr::Parse("192.0.2.1"), 80});
  (void)(*server)->ReadConnect();
  (void)(*server)->SendReply(protocol::ReplyOK);
  if (st.range(1) == 0) {
    run(st, **client, **server);  // upload: client seals, exit opens
  } else {
    run(st, **server, **client);  // download: exit seals, client opens (and takes the reply)
  }
}

// Three repetitions each, judged by their median: the machine is shared and one slow second
// should not decide the ratio.
BENCHMARK(BM_Loopback_PlainTCP)
    ->Arg(16384)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Loopback_Stream)
    ->Args({16384, 0})
    ->Args({65536, 0})
    ->Args({65536, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!vb::bench::SummaryRun(r)) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) mbps_[r.run_name.str()] = double(it->second) / 1e6;
      auto c = r.counters.find("MB/cpu-s");
      if (c != r.counters.end()) cpu_[r.run_name.str()] = double(c->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    fmt::print("\nsummary (medians of the repetitions; 1 MB = 10^6 bytes)\n");
    fmt::print("{:<28} {:>8} {:>9} {:>12} {:>9}\n", "case (chunk[/direction])", "MB/s", "of plain",
               "MB/cpu-s", "of plain");
    for (const auto& [name, mbps] : mbps_) {
      // "BM_Loopback_Stream/65536/1/repeats:3/manual_time" → family, chunk and the short name.
      std::string shortName = name.substr(0, name.find("/repeats"));
      std::string family = name.substr(0, name.find('/'));
      std::string chunk = name.substr(family.size() + 1);
      chunk = chunk.substr(0, chunk.find('/'));
      std::string plainName;
      for (const auto& [n, v] : mbps_) {
        if (n.rfind("BM_Loopback_PlainTCP/" + chunk + "/", 0) == 0) plainName = n;
      }
      double cpu = cpu_.count(name) ? cpu_.at(name) : 0;
      shortName = shortName.substr(std::string_view("BM_Loopback_").size());
      if (family == "BM_Loopback_Stream" && !plainName.empty()) {
        fmt::print("{:<28} {:>8.0f} {:>8.0f}% {:>12.0f} {:>8.0f}%\n", shortName, mbps,
                   100 * mbps / mbps_.at(plainName), cpu, 100 * cpu / cpu_.at(plainName));
      } else {
        fmt::print("{:<28} {:>8.0f} {:>9} {:>12.0f} {:>9}\n", shortName, mbps, "-", cpu, "-");
      }
    }
    fmt::print("direction 0: client to exit (client seals), 1: exit to client (client opens)\n");
    fmt::print(
        "MB/cpu-s: bytes moved per CPU-second of both ends; steadier than MB/s on a busy "
        "machine\n");
  }

 private:
  std::map<std::string, double> mbps_, cpu_;
};

}  // namespace

int main(int argc, char** argv) { return vb::bench::RunWithSummary<Collect>(argc, argv); }
