// EchoServer: a UDP echo server on loopback (or on any address given), on a thread of its own,
// for tests that send through the tunnel and a relay and want their datagrams back.
// Thread safety: Addr and Count from any thread.
#pragma once

#include "internal/net/addr.h"
#include "internal/net/udp.h"

#include <atomic>
#include <thread>

namespace vb::tunnel::tunneltest {

class EchoServer {
 public:
  // Binds `at` (port 0: any free port). Throws std::runtime_error if it cannot.
  explicit EchoServer(net::AddrPort at = {*net::Addr::Parse("127.0.0.1"), 0});
  // Serves an already bound socket (for example one made inside a network namespace).
  explicit EchoServer(net::udp::Socket sock);
  ~EchoServer();
  net::AddrPort Addr() const { return addr_; }
  int Count() const { return count_.load(); }

 private:
  void start();
  net::udp::Socket sock_;
  net::AddrPort addr_;
  std::atomic<int> count_{0};
  std::jthread th_;
};

}  // namespace vb::tunnel::tunneltest
