// Client::Send: one data datagram sealed once and written to every chosen path (loopback sinks
// that nobody reads), and the heap allocations it makes — the send path must make none.
// Relay round trip: client → vorna-exit's relay (in-process, one worker) → echo server → back,
// one datagram at a time on loopback; allocations counted over the whole process, so they cover
// the client's send and receive paths and both directions through the exit.
#include "bench/alloc_counter.h"
#include "internal/relay/udp_relay.h"
#include "internal/tunnel/tunneltest/echo_server.h"
#include "internal/protocol/credentials.h"
#include "internal/tunnel/client.h"
#include "internal/net/udp.h"
#include "internal/testutil/testutil.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

using namespace vb;

namespace {

void BM_Client_Send(benchmark::State& st) {
  const int paths = static_cast<int>(st.range(0));
  std::vector<net::udp::Socket> sinks;
  tunnel::Config cfg;
  cfg.Credentials.PSK = "benchmark psk";
  for (int i = 0; i < paths; ++i) {
    sinks.push_back(std::move(*net::udp::Socket::Listen(*net::AddrPort::Parse("127.0.0.1:0"))));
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

void BM_Relay_RoundTrip(benchmark::State& st) {
  tunnel::tunneltest::EchoServer echo;
  relay::Config rc;
  rc.Listen = *net::AddrPort::Parse("127.0.0.1:0");
  rc.PSK = "benchmark psk";
  rc.AllowPrivate = true;
  rc.Workers = 1;
  auto made = relay::UDPRelay::New(rc);
  if (!made) {
    st.SkipWithError(made.error().text().c_str());
    return;
  }
  testutil::Runner<relay::UDPRelay> r(std::move(*made));

  std::mutex mu;
  std::condition_variable cv;
  uint64_t got = 0;  // guarded by mu
  tunnel::Config cfg;
  cfg.Credentials.PSK = "benchmark psk";
  cfg.Paths = {{"exit", r->LocalAddr().ToString(), ""}};
  cfg.OnData = [&](const protocol::Flow&, protocol::View) {
    {
      std::lock_guard lk(mu);
      ++got;
    }
    cv.notify_one();
  };
  auto client = tunnel::Client::New(cfg);
  if (!client) {
    st.SkipWithError(client.error().text().c_str());
    return;
  }
  testutil::Runner<tunnel::Client> c(std::move(*client));  // stops before the relay

  protocol::Flow f{echo.Addr(), 50000};
  std::vector<uint8_t> payload(100, 0x5a);
  auto once = [&] {
    std::unique_lock lk(mu);
    uint64_t before = got;
    (void)c->Send(f, payload);
    // A lost datagram must not hang the loop: give up on it after a while.
    cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return got != before; });
  };
  for (int i = 0; i < 100; ++i) once();  // flow socket, buffers, cipher contexts
  uint64_t allocs = bench::AllocCount();
  for (auto _ : st) once();
  st.counters["allocs/op"] =
      static_cast<double>(bench::AllocCount() - allocs) / static_cast<double>(st.iterations());
}

BENCHMARK(BM_Relay_RoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
