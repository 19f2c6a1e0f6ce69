/*
 * Accepts connections on one thread and echoes each on a thread of its own until input ends, a
 * call fails or the destructor closes it.
 */
#include "internal/tunnel/tunneltest/tcp_echo.h"

#include <stdexcept>
#include <vector>

namespace vb::tunnel::tunneltest {

TCPEcho::TCPEcho(net::AddrPort at) {
  auto ln = net::Listen(at);
  if (!ln) throw std::runtime_error(ln.error().text());
  ln_ = std::move(*ln);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  accept_ = std::jthread([this, ctx = ctx] {
    for (;;) {
      auto c = ln_->Accept(ctx);
      if (!c) return;
      conns_.fetch_add(1);
      std::lock_guard lk(mu_);
      live_.push_back({std::move(*c), {}});
      // A std::list never moves its elements, so this reference stays valid for the serving thread
      // as connections are added.
      net::TCPConn& conn = *live_.back().c;
      live_.back().th = std::jthread([this, &conn] { serve(conn); });
    }
  });
}

void TCPEcho::serve(net::TCPConn& c) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) {
      if (r.err.is(net::ErrEOF)) (void)c.CloseWrite();
      return;
    }
    bytes_.fetch_add(r.n);
    if (c.Write({buf.data(), r.n}).err) return;
  }
}

TCPEcho::~TCPEcho() {
  cancel_();
  // With the accept thread gone, no connection can join live_ while it is being closed and joined.
  accept_.join();
  std::lock_guard lk(mu_);
  // Close wakes a thread blocked on its connection; the descriptor goes when the Conn does.
  for (auto& c : live_) (void)c.c->Close();
  for (auto& c : live_) c.th.join();
}

}  // namespace vb::tunnel::tunneltest
