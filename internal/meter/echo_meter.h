// EchoMeter: round trips of numbered datagrams through any transport — the tunnel in
// vorna-probe, a plain UDP socket in the benchmark's baseline runs — measured the same way.
//
//   probe::EchoMeter m(1000, 100);                     // count, bytes per datagram
//   onEcho = [&](protocol::View p) { m.Received(p); }; // from any receive thread
//   auto r = m.Run(ctx, [&](protocol::View d) { return sendOne(d); }, 1000 /*pps*/, 1s);
//
// Each datagram carries a run id, its index and its send time; an echo is matched by index, so
// losses, late and repeated echoes are told apart. With rate 0 the meter runs a closed loop:
// it keeps `window` datagrams in flight and sends the next as soon as an echo returns.
//
// Thread safety: Received may be called from several threads while Run runs on another.
// Memory: everything is allocated in the constructor; sending and receiving allocate nothing.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/protocol/codec.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace vb::meter {

struct EchoResult {
  uint64_t Sent = 0;
  uint64_t Received = 0;  // distinct datagrams echoed
  uint64_t Repeated = 0;  // echoes of a datagram already counted
  double P50us = 0, P95us = 0, P99us = 0, P999us = 0, MaxUs = 0;
  // Interarrival jitter as RTP receivers estimate it (a running mean of how much one round
  // trip differs from the one before, weight 1/16), over the echoes in sending order.
  double JitterUs = 0;
  // The longest run of consecutive datagrams without an echo: at a paced rate, times the
  // sending gap, the longest outage a game would have felt.
  uint64_t LongestLossRun = 0;
  double Seconds = 0;  // first send to last echo
  double Rate = 0;     // echoes per second over Seconds
};

// {"sent", "received", "repeated", "p50_us", "p95_us", "p99_us", "p999_us", "max_us", "jitter_us",
//  "longest_loss_run", "seconds", "rate"}.
nlohmann::ordered_json ToJSON(const EchoResult& r);

// Fills the round-trip figures of r (percentiles, maximum, jitter, longest loss run) from the
// round trips in sending order, -1 for a datagram that got no echo.
void Summarize(std::span<const int64_t> rttNs, EchoResult& r);

class EchoMeter {
 public:
  static constexpr size_t kMinSize = 24;  // run id, index, send time
  // "--size: не меньше 24 байт" for smaller sizes.
  static core::Error CheckSize(size_t size);

  // In a closed loop, an echo missing for lossWait counts as lost and the next datagram goes.
  EchoMeter(size_t count, size_t size, int window = 64,
            std::chrono::milliseconds lossWait = std::chrono::milliseconds(200));

  using SendFunc = std::function<core::Error(protocol::View)>;
  // Sends `count` datagrams (paced at rate per second, or closed-loop when rate is 0), then
  // waits up to `linger` for the last echoes. Stops early when ctx ends, and a closed loop stops
  // when no echo has come back for ten loss waits (2 s). A failed send counts as sent and lost.
  EchoResult Run(const core::Context& ctx, const SendFunc& send, double rate,
                 std::chrono::milliseconds linger);
  void Received(protocol::View payload);

 private:
  int64_t nowNs() const;

  size_t count_, size_;
  int window_;
  std::chrono::milliseconds lossWait_;
  uint64_t runID_;
  std::chrono::steady_clock::time_point epoch_;
  std::vector<std::atomic<int64_t>> rtt_;  // per index; -1 until echoed
  std::vector<uint8_t> buf_;
  std::atomic<uint64_t> sent_{0}, got_{0}, repeated_{0};
  std::atomic<int64_t> lastEcho_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> waiting_{false};
};

}  // namespace vb::meter
