/*
 * Binds or adopts a UDP socket, then one thread sends every datagram back to its sender until the
 * destructor shuts the socket down.
 */
#include "internal/tunnel/tunneltest/echo_server.h"

#include <stdexcept>

namespace vb::tunnel::tunneltest {

EchoServer::EchoServer(net::AddrPort at) {
  auto s = net::udp::Socket::Listen(at);
  if (!s) throw std::runtime_error(s.error().text());
  sock_ = std::move(*s);
  start();
}

EchoServer::EchoServer(net::udp::Socket sock) : sock_(std::move(sock)) { start(); }

void EchoServer::start() {
  addr_ = sock_.LocalAddr();
  th_ = std::jthread([this] {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      net::AddrPort from;
      ssize_t n = sock_.RecvFrom(buf, from);
      // Checked before n: a failed receive only retries, so this is the loop's one exit.
      if (sock_.Closed()) return;
      if (n < 0) continue;
      // Counted before sending, so whoever holds the echo finds it counted.
      count_.fetch_add(1);
      (void)sock_.SendTo({buf.data(), size_t(n)}, from);
    }
  });
}

EchoServer::~EchoServer() {
  sock_.Shutdown();  // wakes the thread; the socket closes after it has left
  th_.join();
}

}  // namespace vb::tunnel::tunneltest
