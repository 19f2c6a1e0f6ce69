// Private to the tunnel package: what the client's files (sending, health, streams) share.
// Nothing outside internal/tunnel includes it.
//
// path: one relay endpoint of a Client — its connected UDP socket and its health (RTT, last pong,
// ping ring). codecReader: the guard around every use of the client's current/previous codec.
//
// Thread safety: the socket is shared by Send (any thread), the path's receive thread and the
// timer thread; rtt and lastPong are atomics updated by whichever receive thread got the pong;
// the ring has its own mutex.
#pragma once

#include "internal/net/addr.h"
#include "internal/tunnel/client.h"
#include "internal/tunnel/ping_ring.h"
#include "internal/net/udp.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace vb::tunnel {

struct path {
  std::string name;                  // Name, or Addr when unnamed
  net::AddrPort remote;              // resolved IPv4 endpoint
  std::optional<net::Addr> bind;     // local address to send from
  net::udp::Socket conn;             // connected to remote
  std::atomic<int64_t> rtt{0};       // smoothed RTT in ns; 0 until the first pong
  std::atomic<int64_t> lastPong{0};  // mono time of the last accepted pong; 0 = never
  pingRing pings;

  // A pong for the ping stamped `stamp`, handled at mono time `now`; false when it answers no
  // ping of ours.
  bool onPong(int64_t stamp, int64_t now);
};

// Marks a section that uses cur_/prev_. seq_cst on both sides: a writer that swapped a pointer
// and then sees no reader knows nobody can still hold the old one.
class Client::codecReader {
 public:
  explicit codecReader(const Client& c) : c_(c) { c_.codecReaders_.fetch_add(1); }
  ~codecReader() { c_.codecReaders_.fetch_sub(1, std::memory_order_release); }
  const protocol::Codec* cur() const { return c_.cur_.load(); }
  const protocol::Codec* prev() const { return c_.prev_.load(); }

 private:
  const Client& c_;
};

}  // namespace vb::tunnel
