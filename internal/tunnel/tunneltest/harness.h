// ClientHarness: a tunnel client over scripted relays (FakeRelay), its Run on a thread of its
// own and time on a FakeClock, so the test decides when each pong or reply arrives.
//
//   tunneltest::ClientHarness h;
//   h.AddPath("a", std::make_unique<FakeRelay>(codec, h.relaySeq));
//   h.cfg.PSK = psk;                      // the rest of the config is the test's
//   auto pings = h.Start();               // Run on its thread; the first ping of every relay
//   h.clock.Advance(20ms);
//   h.PongSync(0, pings[0]);              // pong, and the client has handled it on return
//
// Sync works because one receive thread per path handles a socket's datagrams in order: when
// a data marker sent after a datagram has been delivered, that datagram has been handled too.
//
// Thread safety: one test thread drives the harness; OnData (set here) runs on the client's
// receive threads and records under mu. Ownership: the harness owns relays, client and thread;
// destruction stops Run before the client and relays go.
#pragma once

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/protocol/data.h"
#include "internal/tunnel/client.h"
#include "internal/tunnel/tunneltest/fake_relay.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vb::tunnel::tunneltest {

class ClientHarness {
 public:
  ClientHarness();
  ~ClientHarness();
  ClientHarness(const ClientHarness&) = delete;
  ClientHarness& operator=(const ClientHarness&) = delete;

  // A path through relay r under `name`. Relays of one exit share relaySeq.
  void AddPath(std::string name, std::unique_ptr<FakeRelay> r);

  // Client::New(cfg) unless a client was made already; a refusal fails the test.
  void Make();
  // Makes the client if needed, starts Run and returns the ping each relay got at once.
  std::vector<FakeRelay::Got> Start();
  // Cancels Run and waits for it (idempotent); runErr then holds what Run returned.
  void Stop();
  // The next ping of every relay, in path order.
  std::vector<FakeRelay::Got> Pings();

  // Relay i answers a ping; Sync: the client has handled all relay i sent before, on return.
  void Pong(size_t i, const FakeRelay::Got& ping);
  void Sync(size_t i);
  void PongSync(size_t i, const FakeRelay::Got& ping);

  // Data delivered to OnData so far (markers of Sync included).
  size_t Delivered();

  // The flow that Sync's markers carry; tests that count deliveries per flow skip it.
  static protocol::Flow MarkerFlow();

  core::FakeClock clock;
  std::shared_ptr<std::atomic<uint64_t>> relaySeq = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::unique_ptr<FakeRelay>> relays;
  Config cfg;  // Paths, Clock and OnData are set here
  std::unique_ptr<Client> client;
  core::Error runErr;

  std::mutex mu;
  std::vector<protocol::Bytes> delivered;  // guarded by mu
  std::vector<protocol::Flow> flows;       // guarded by mu

 private:
  core::CancelFunc cancel_;
  std::jthread runner_;  // last: joined before the client goes
};

}  // namespace vb::tunnel::tunneltest
