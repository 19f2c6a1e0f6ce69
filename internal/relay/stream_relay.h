// StreamRelay: the TCP side of vorna-exit, on the same address and port as its UDP side.
//
// Exit: each connection is an encrypted stream. The relay writes its hello first, takes a PSK
// hello or a ticket hello (the ticket bytes must equal one of the configured tickets), reads the
// FrameConnect, connects to the destination and answers ReplyOK — or ReplyForbidden for a
// destination that is not Routable (unless AllowPrivate) and ReplyUnreachable when the
// connection fails — then splices the stream and the destination connection, half-closes
// included.
//
// Forwarder: each connection is passed to the exit as a plain byte pipe; the forwarder holds no
// keys and sees no frames.
//
//   relay::StreamConfig cfg;
//   cfg.Listen = udpRelay->LocalAddr();
//   cfg.PSK = psk;
//   auto r = relay::StreamRelay::New(std::move(cfg));   // listening
//   (*r)->Run(ctx);                                      // until ctx ends or Close
//
// Limits (SECURITY): a connection must complete its hello and connect request within
// HandshakeLimit or it is reset; at most MaxHandshakes connections may be in that phase and at
// most MaxConns connections open at once — anything beyond is reset on accept, so strangers
// cannot starve established streams. Keys and tickets are never logged; refusals and failed
// handshakes are logged at debug level only and counted.
//
// Threads: one accept thread (Run's caller), one thread per connection plus the second
// direction of its splice. Run joins them all before it returns.
// Thread safety: Close, GetStats and LocalAddr may be called from any thread; Run once.
#pragma once

#include "internal/relay/udp_relay.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/net/addr.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vb::relay {

struct StreamConfig {
  net::AddrPort Listen;  // TCP; port 0 picks a free one
  std::string PSK;       // empty: PSK hellos are refused
  std::vector<TicketKey> Tickets;
  std::optional<ticket::Keyring> TicketSecrets;  // as Config::TicketSecrets
  bool AllowPrivate = false;                     // let streams reach non-routable destinations
  std::optional<net::AddrPort> ForwardTo;        // set: forwarder role
  core::Logger Log;

  // From accept to the connect request read. A client gives up on an attempt after 5 s, so an
  // honest one is done long before; a stranger holds a handshake slot no longer than this.
  std::chrono::nanoseconds HandshakeLimit = std::chrono::seconds(10);
  // Connecting to the destination (exit) or to the exit (forwarder).
  std::chrono::nanoseconds ConnectLimit = std::chrono::seconds(10);
  // After a refusal the relay keeps reading (and discarding) what the client had already sent
  // for at most this long, so that closing does not reset the connection before the client has
  // read the reply.
  std::chrono::nanoseconds RefusalLinger = std::chrono::seconds(2);
  size_t MaxConns = 2048;
  size_t MaxHandshakes = 256;
};

// Counters since start (Conns and Handshakes: current).
struct StreamStats {
  uint64_t Accepted = 0;
  uint64_t Spliced = 0;       // streams (pipes) that reached the splice
  uint64_t Forbidden = 0;     // answered ReplyForbidden
  uint64_t Unreachable = 0;   // answered ReplyUnreachable (forwarder: the exit did not answer)
  uint64_t BadHandshake = 0;  // hello, ticket or connect request refused, or stalled
  uint64_t DropLimit = 0;     // reset on accept: a cap was reached
  uint64_t Conns = 0, Handshakes = 0;
};

class StreamRelay {
 public:
  static core::Result<std::unique_ptr<StreamRelay>> New(StreamConfig cfg);
  ~StreamRelay();
  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // Accepts until ctx ends or Close is called; then cuts every connection and waits for its
  // thread.
  core::Error Run(const core::Context& ctx);
  void Close();
  net::AddrPort LocalAddr() const;
  StreamStats GetStats() const;

  struct Impl;

 private:
  explicit StreamRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vb::relay
