// FakeRelay: a scripted relay endpoint on loopback for tests of the tunnel client. It receives
// whatever the client sends, and answers only when the test tells it to, so a test decides the
// exact moment (on a FakeClock) at which each pong or reply arrives.
//
//   tunneltest::FakeRelay relay(codec);
//   cfg.Paths = {{"a", relay.Addr(), ""}};
//   auto ping = relay.NextOf(protocol::TypePing);     // waits up to 2 s of real time
//   clock.Advance(20ms);
//   relay.Reply(protocol::TypePong, ping->plain);      // RTT sample: 20 ms
//
// Thread safety: one test thread drives a relay; relays that share a sequence may be driven
// from different threads.
#pragma once

#include "internal/net/addr.h"
#include "internal/protocol/codec.h"
#include "internal/net/udp.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vb::tunnel::tunneltest {

class FakeRelay {
 public:
  // Relays that stand for several paths to one exit share `seq`, as the exit numbers all its
  // answers in one sequence whatever path they take. `at` picks the address (a relay that
  // comes back on the port of one that went away); by default a free loopback port.
  explicit FakeRelay(
      protocol::Codec codec,
      std::shared_ptr<std::atomic<uint64_t>> seq = std::make_shared<std::atomic<uint64_t>>(0),
      std::optional<net::AddrPort> at = std::nullopt);

  std::string Addr() const { return local_.ToString(); }
  net::AddrPort AddrPort() const { return local_; }

  struct Got {
    protocol::Header h;     // from the clear header (for tickets) or the opened datagram
    bool opened = false;    // false for ticket datagrams and for datagrams the codec refused
    protocol::Bytes plain;  // the plaintext when opened
    protocol::Bytes raw;    // the datagram as received
  };
  // The next datagram, or none within `timeout` of real time.
  std::optional<Got> Next(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The next datagram of type t, skipping (and counting in skipped) any others.
  std::optional<Got> NextOf(protocol::Type t,
                            std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // True when nothing arrives within `quiet`.
  bool Silent(std::chrono::milliseconds quiet = std::chrono::milliseconds(30));

  // Seals payload as type t for the last client session with the relay's next sequence number
  // and sends it to the last sender. With a codec, seals under that instead of the relay's own.
  void Reply(protocol::Type t, protocol::View payload, const protocol::Codec* codec = nullptr);
  // Same, with every header field chosen by the test.
  void ReplyHeader(const protocol::Header& h, protocol::View payload,
                   const protocol::Codec* codec = nullptr);
  void SendRaw(protocol::View datagram);

  uint64_t Session() const { return session_; }
  uint64_t NextSeq() { return ++*seq_; }
  int Skipped() const { return skipped_; }

 private:
  protocol::Codec codec_;
  net::udp::Socket sock_;
  net::AddrPort local_;
  net::AddrPort peer_;
  uint64_t session_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> seq_;
  int skipped_ = 0;
};

}  // namespace vb::tunnel::tunneltest
