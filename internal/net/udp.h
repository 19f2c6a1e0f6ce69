// IPv4 UDP sockets: the thin layer under the tunnel client's paths and the relay (vorna-exit).
//
//   auto remote = net::udp::Resolve4("exit.example.net:7000");        // Result<net::AddrPort>
//   auto s = net::udp::Socket::Dial(*remote, std::nullopt);            // connected, system-chosen
//   port if (int e = s->Send(bytes)) ...                                // 0 or an errno value
//   ssize_t n = s->Recv(buf);                                      // bytes, or -errno
//   s->Shutdown();   // wakes a thread blocked in Recv: it gets 0 with Closed() true
//
// Hot-path calls (Send, Recv, SendTo, RecvFrom) report errno values instead of building an
// Error, so the per-datagram path allocates nothing; SysError turns one into an Error when a
// caller has to report it.
//
// Shutdown vs close: a reader blocked in Recv is woken with Shutdown(); the descriptor itself is
// closed only by the destructor (or Close), once no thread can still be using it, so a
// descriptor number is never reused under a thread that still holds it.
//
// Thread safety: Send/Recv/Shutdown may be called from several threads at once (the kernel
// serialises them); Close and assignment need exclusive access.
#pragma once

#include "internal/core/error.h"
#include "internal/net/addr.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vb::net::udp {

// "use of closed network connection": a send or receive on a socket after Shutdown/Close.
extern const core::Error ErrClosed;

// Resolves "host:port" to one IPv4 address and port. Literal addresses need no lookup;
// an IPv4-mapped IPv6 literal is reduced to IPv4.
core::Result<net::AddrPort> Resolve4(std::string_view hostport);

// An error value for an errno from the socket call `op` ("write", "read", ...) on `addr`.
core::Error SysError(std::string_view op, const net::AddrPort& addr, int err);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_), shut_(o.shut_.load()) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A connected socket to `remote`, sent from `bind` (port 0) when given.
  static core::Result<Socket> Dial(const net::AddrPort& remote, std::optional<net::Addr> bind);
  // An unconnected socket bound to `local`. With reusePort several sockets may share one port
  // (the kernel spreads senders over them by address).
  static core::Result<Socket> Listen(const net::AddrPort& local, bool reusePort = false);

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  net::AddrPort LocalAddr() const;

  // 0 on success, else an errno value (EPIPE after Shutdown).
  int Send(std::span<const uint8_t> b) const;
  int SendTo(std::span<const uint8_t> b, const net::AddrPort& to) const;
  // Bytes read, or -errno. 0 with Closed() true means the socket was shut down.
  ssize_t Recv(std::span<uint8_t> b) const;
  ssize_t RecvFrom(std::span<uint8_t> b, net::AddrPort& from) const;

  // Makes blocked and future reads return at once and writes fail; the descriptor stays open.
  void Shutdown();
  bool Closed() const { return shut_.load(std::memory_order_acquire); }
  // Closes the descriptor. Only when no other thread can be using the socket.
  void Close();

  // Asks for send and receive buffers of `bytes` each, past the system's default cap when the
  // process may (CAP_NET_ADMIN); a burst then waits in the buffer instead of being dropped
  // while the reading thread is off the CPU. Best effort.
  void SetBuffers(int bytes) const;
  // Puts `mark` on every packet sent from now on (SO_MARK, needs CAP_NET_ADMIN). 0 on success,
  // else an errno value.
  int SetMark(uint32_t mark) const;
  // Receive timeout for blocking reads (tests); 0 waits forever.
  void SetReadTimeout(std::chrono::milliseconds d) const;
  void SetNonBlocking() const;

 private:
  int fd_ = -1;
  std::atomic<bool> shut_{false};
};

}  // namespace vb::net::udp
