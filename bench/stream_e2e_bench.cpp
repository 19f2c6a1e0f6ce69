// Stream throughput through the exit on loopback, next to a plain TCP connection to the same
// echo server in the same run.
//
//   plain:  client ──TCP── echo
//   hop:    client ──TCP── StreamRelay (forwarder role, a plain byte pipe) ──TCP── echo
//   stream: tunnel client (DialStream) ──stream── StreamRelay (exit) ──TCP── echo
//
// "hop" has the stream's extra relay and splice without its encryption, so the three lines
// tell the cost of the extra hop from the cost of sealing and opening.
//
// Each iteration opens one connection and pushes 32 MiB through the echo server while reading
// the echo back at the same time (MeasureStream, as vorna-probe --stream does), so every
// byte is sealed and opened twice on the stream path: client to exit and exit to client. Time
// runs from the first write to the last byte back; MB/s is bytes per direction per second
// (1 MB = 10^6 bytes). MB/cpu-s divides the same bytes by the CPU time of the whole process
// (client, exit and echo server all live in it), which a busy machine disturbs far less than
// the wall clock. After the Google Benchmark table it prints the medians and the stream's share
// of plain TCP by both measures.
#include "bench/summary_main.h"
#include "internal/relay/stream_relay.h"
#include "internal/meter/stream_meter.h"
#include "internal/net/tcp.h"
#include "internal/tunnel/client.h"
#include "internal/tunnel/tunneltest/tcp_echo.h"
#include "internal/testutil/testutil.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>

#include <map>
#include <optional>
#include <thread>

using namespace vb;

namespace {

constexpr uint64_t kBytesPerIteration = 32 << 20;
const std::string kPSK = "stream e2e benchmark key";

// The echo server and the exit, shared by both cases so they meet the same machine state.
struct Setup {
  tunnel::tunneltest::TCPEcho echo;
  std::optional<testutil::Runner<relay::StreamRelay>> exit, hop;
  std::unique_ptr<tunnel::Client> client;
  std::string err;

  Setup() {
    relay::StreamConfig sc;
    sc.Listen = *net::AddrPort::Parse("127.0.0.1:0");
    sc.PSK = kPSK;
    sc.AllowPrivate = true;  // the echo server is on loopback
    auto r = relay::StreamRelay::New(sc);
    if (!r) {
      err = r.error().text();
      return;
    }
    exit.emplace(std::move(*r));
    relay::StreamConfig hc;
    hc.Listen = sc.Listen;
    hc.ForwardTo = echo.Addr();
    auto h = relay::StreamRelay::New(hc);
    if (!h) {
      err = h.error().text();
      return;
    }
    hop.emplace(std::move(*h));
    // Streams need no datagram traffic: the client is not run, only asked for streams.
    tunnel::Config tc;
    tc.Credentials.PSK = kPSK;
    tc.Paths = {{"loop", (*exit)->LocalAddr().ToString(), ""}};
    auto c = tunnel::Client::New(tc);
    if (!c) {
      err = c.error().text();
      return;
    }
    client = std::move(*c);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void run(benchmark::State& st, const meter::StreamDial& dial) {
  double connectMs = 0;
  double cpuBefore = processCPUSeconds();
  for (auto _ : st) {
    auto r = meter::MeasureStream(core::Context::Background(), dial, kBytesPerIteration);
    if (!r || !r->Intact || r->Received != kBytesPerIteration) {
      st.SkipWithError(r ? "echo came back wrong" : r.error().text().c_str());
      return;
    }
    st.SetIterationTime(std::chrono::duration<double>(r->Elapsed).count());
    connectMs += std::chrono::duration<double, std::milli>(r->Connect).count();
  }
  double cpu = processCPUSeconds() - cpuBefore;  // includes each iteration's dial, a small part
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytesPerIteration));
  st.counters["connect_ms"] = connectMs / double(st.iterations());
  st.counters["MB/cpu-s"] = cpu > 0 ? double(st.iterations() * kBytesPerIteration) / 1e6 / cpu : 0;
}

meter::StreamDial plainTo(net::AddrPort to) {
  return [to](const core::Context& ctx) -> core::Result<std::unique_ptr<net::Conn>> {
    auto c = net::Dial(ctx, to);
    if (!c) return core::Fail(c.error());
    return std::unique_ptr<net::Conn>(std::move(*c));
  };
}

void BM_Echo_PlainTCP(benchmark::State& st) {
  Setup& s = setup();
  if (!s.err.empty()) {
    st.SkipWithError(s.err.c_str());
    return;
  }
  run(st, plainTo(s.echo.Addr()));
}

void BM_Echo_PlainThroughHop(benchmark::State& st) {
  Setup& s = setup();
  if (!s.err.empty()) {
    st.SkipWithError(s.err.c_str());
    return;
  }
  run(st, plainTo((*s.hop)->LocalAddr()));
}

void BM_Echo_StreamThroughExit(benchmark::State& st) {
  Setup& s = setup();
  if (!s.err.empty()) {
    st.SkipWithError(s.err.c_str());
    return;
  }
  net::AddrPort to = s.echo.Addr();
  tunnel::Client& c = *s.client;
  run(st, [&c, to](const core::Context& ctx) { return c.DialStream(ctx, to); });
}

// Three repetitions each, judged by their median: the machine is shared and one slow moment
// should not decide the ratio.
BENCHMARK(BM_Echo_PlainTCP)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Echo_PlainThroughHop)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Echo_StreamThroughExit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!vb::bench::SummaryRun(r)) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string family = r.run_name.str().substr(0, r.run_name.str().find('/'));
      mbps_[family] = double(it->second) / 1e6;
      if (auto c = r.counters.find("MB/cpu-s"); c != r.counters.end()) cpu_[family] = c->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    fmt::print("\nsummary (medians; per direction, echo of 32 MiB, 1 MB = 10^6 bytes)\n");
    fmt::print("{:<30} {:>8} {:>10}\n", "", "MB/s", "MB/cpu-s");
    const char* plain = "BM_Echo_PlainTCP";
    const char* hop = "BM_Echo_PlainThroughHop";
    const char* stream = "BM_Echo_StreamThroughExit";
    auto get = [](const std::map<std::string, double>& m, const char* k) {
      auto it = m.find(k);
      return it == m.end() ? 0.0 : it->second;
    };
    auto line = [&](const char* label, const char* k) {
      fmt::print("{:<30} {:>8.0f} {:>10.0f}\n", label, get(mbps_, k), get(cpu_, k));
    };
    auto ratio = [&](const char* label, const char* num, const char* den) {
      if (get(mbps_, den) <= 0 || get(cpu_, den) <= 0) return;
      fmt::print("{:<30} {:>7.0f}% {:>9.0f}%\n", label, 100 * get(mbps_, num) / get(mbps_, den),
                 100 * get(cpu_, num) / get(cpu_, den));
    };
    line("plain TCP", plain);
    line("plain TCP through a hop", hop);
    line("stream through the exit", stream);
    ratio("stream / plain TCP", stream, plain);
    ratio("stream / plain through a hop", stream, hop);
  }

 private:
  std::map<std::string, double> mbps_, cpu_;
};

}  // namespace

int main(int argc, char** argv) { return vb::bench::RunWithSummary<Collect>(argc, argv); }
