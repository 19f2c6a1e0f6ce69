// TCPEcho: a TCP echo server on loopback, on threads of its own, for tests and benchmarks of
// streams through an exit. Every connection gets its bytes back; an end of input is answered
// with a half-close once everything before it has been echoed.
//
//   tunneltest::TCPEcho echo;                       // 127.0.0.1, any free port
//   auto c = net::Dial(ctx, echo.Addr());
//
// Thread safety: Addr, Connections and Bytes from any thread. The destructor closes every
// connection and joins every thread.
#pragma once

#include "internal/net/addr.h"
#include "internal/net/tcp.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vb::tunnel::tunneltest {

class TCPEcho {
 public:
  // Listens on `at` (port 0: any free port). Throws std::runtime_error if it cannot.
  explicit TCPEcho(net::AddrPort at = {*net::Addr::Parse("127.0.0.1"), 0});
  ~TCPEcho();
  TCPEcho(const TCPEcho&) = delete;
  TCPEcho& operator=(const TCPEcho&) = delete;

  net::AddrPort Addr() const { return ln_->Addr(); }
  int Connections() const { return conns_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }

 private:
  struct Conn {
    std::unique_ptr<net::TCPConn> c;
    std::jthread th;
  };
  void serve(net::TCPConn& c);

  std::unique_ptr<net::Listener> ln_;
  core::CancelFunc cancel_;
  std::atomic<int> conns_{0};
  std::atomic<uint64_t> bytes_{0};
  std::mutex mu_;
  std::list<Conn> live_;  // guarded by mu_
  std::jthread accept_;
};

}  // namespace vb::tunnel::tunneltest
