// Forwarder: the UDP relay of vorna-impair. It listens on one address, sends what arrives there
// to one upstream address, and sends upstream's answers back to whoever spoke to it last (one
// client per forwarder, as one path of a tunnel); each direction passes through its own
// Impairment and DelayLine on the way.
//
//   auto f = impair::Forwarder::New(cfg);      // binds and connects; nothing runs yet
//   f->Run(ctx);                               // until ctx ends
//   f->Up().Sent, f->Down().Lost ...           // after Run (or from Run's thread)
//
// Thread safety: Run on one thread; the counters are read after it returns.
// Memory: both delay lines and the receive batch are allocated in New; Run allocates nothing
// per datagram.
#pragma once

#include "internal/impair/impair.h"
#include "internal/core/context.h"
#include "internal/net/addr.h"

#include <memory>
#include <vector>

namespace vb::impair {

struct ForwarderConfig {
  net::AddrPort Listen;
  net::AddrPort To;
  Profile Up;    // client → upstream
  Profile Down;  // upstream → client
  uint64_t Seed = 1;
  // Datagrams that may wait in each direction's delay line at once; at 100,000/s and 50 ms of
  // delay that is 5,000, so 8,192 leaves room. Slots hold up to SlotBytes (longer ones are
  // counted as overflow and dropped: our tunnel never sends them).
  size_t Slots = 8192;
  size_t SlotBytes = 2048;
  // Arrivals recorded per direction (time, length, fate), for benchmarks that need to see when
  // a path started carrying a client's traffic again; 0: none. Room for them is taken in New;
  // arrivals past it are not recorded.
  size_t Timeline = 0;
};

// One datagram as it reached the forwarder.
struct Arrival {
  uint32_t AtUs;  // microseconds since Run started
  uint16_t Len;
  bool Passed;  // false: the impairment dropped it
};

class Forwarder {
 public:
  static core::Result<std::unique_ptr<Forwarder>> New(ForwarderConfig cfg);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  net::AddrPort LocalAddr() const;
  // Forwards until ctx ends. Blackhole windows count from the start of Run. Called once.
  void Run(const core::Context& ctx);

  const Counters& Up() const { return up_.Counts(); }
  const Counters& Down() const { return down_.Counts(); }
  const std::vector<Arrival>& UpTimeline() const { return upTimeline_; }
  const std::vector<Arrival>& DownTimeline() const { return downTimeline_; }

 private:
  Forwarder(ForwarderConfig cfg, TimePoint start);
  struct Batch;

  ForwarderConfig cfg_;
  int listen_ = -1, upstream_ = -1, wake_ = -1;
  Impairment up_, down_;
  DelayLine upLine_, downLine_;
  std::vector<Arrival> upTimeline_, downTimeline_;
  std::unique_ptr<Batch> batch_;
};

}  // namespace vb::impair
