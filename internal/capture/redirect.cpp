/*
 * Diverts selected TCP connections to a local listener and relays each one over a dialled stream.
 * The packet loop rewrites addresses and records the server port in the NAT table; the proxy looks
 * that port up when the connection arrives, which is how it learns the real destination. Three
 * threads run per start: accept loop, table expiry and packet loop, plus one thread per accepted
 * connection. Stopping closes the proxy while the packet loop still runs, because the resets need
 * translating too, and only then ends the loop and closes the handle.
 */
#include "internal/capture/redirect.h"

#include "internal/capture/capturer.h"
#include "internal/capture/filters.h"
#include "internal/capture/packet.h"
#include "internal/net/tcp.h"
#include "internal/protocol/data.h"
#include "internal/protocol/splice.h"

#include <list>
#include <set>

namespace vb::capture {

namespace {
using namespace std::chrono_literals;
constexpr auto kJanitorTick = 5s;
constexpr auto kAcceptRetry = 10ms;
constexpr size_t kBufSize = 65535;
}  // namespace

class TCPRedirect::proxy : public std::enable_shared_from_this<proxy> {
 public:
  proxy(std::unique_ptr<net::Listener> ln, std::shared_ptr<natTable> nat, StreamDialer* d,
        core::Logger log, const core::Clock* clock)
      : ln_(std::move(ln)), nat_(std::move(nat)), dialer_(d), log_(std::move(log)), clock_(clock) {
    // Rooted in Background rather than in the context given to Start, so only close() cancels the
    // dials and relays of this proxy.
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    Port = ln_->Addr().port;
  }

  void serve() {
    for (;;) {
      auto c = ln_->Accept(core::Context::Background());
      if (!c) {
        if (c.error().is(net::ErrClosed) || isClosed()) return;
        log_.Debug("прокси: ошибка accept", {{"err", c.error()}});
        // Keeps a lasting accept error from spinning the loop; close() cancels ctx_ and so cuts
        // the wait short.
        ctx_.Wait(kAcceptRetry);
        continue;
      }
      std::shared_ptr<net::Conn> conn(std::move(*c));
      std::lock_guard lk(mu_);
      // close() may have run between Accept and this lock. It has already walked conns_, so a
      // connection added now would never be reset by it.
      if (closed_) {
        conn->Abort();
        return;
      }
      reapLocked();
      conns_.insert(conn);
      auto self = shared_from_this();
      handlers_.emplace_back();
      // The thread keeps a pointer to this slot's Done. List nodes keep their address when others
      // are erased and when close() swaps the list away, so the pointer stays valid; a vector
      // would break it.
      auto& slot = handlers_.back();
      slot.Thread = std::jthread([self, conn, done = &slot.Done] {
        self->handle(conn);
        std::lock_guard l(self->mu_);
        self->conns_.erase(conn);
        *done = true;
      });
    }
  }

  // Returns how many connections were reset.
  size_t close() {
    std::list<Handler> handlers;
    size_t aborted = 0;
    {
      // Cancelling and aborting under the lock unblocks handlers that are dialling or relaying.
      // The count covers both game connections and tunnel streams, so one relayed connection adds
      // 2.
      std::lock_guard lk(mu_);
      if (closed_) return 0;
      closed_ = true;
      cancel_();
      (void)ln_->Close();
      aborted = conns_.size();
      for (auto& c : conns_) c->Abort();
      handlers.swap(handlers_);
    }
    // Must run after mu_ is released: each handler takes mu_ before it ends, and joining under the
    // lock would deadlock.
    handlers.clear();  // joins every handler
    return aborted;
  }

  int Active() const { return active_.load(); }
  uint16_t Port = 0;

 private:
  struct Handler {
    std::jthread Thread;
    bool Done = false;  // guarded by mu_
  };

  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Joins the handlers that have finished so the list does not grow with every connection.
  void reapLocked() {
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->Done) {
        // Done is set under mu_ as the thread's last locked step, so seeing it here means the
        // thread no longer needs the lock held by this caller.
        it->Thread.join();
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const std::shared_ptr<net::Conn>& conn) {
    core::TimePoint accepted = clock_->Now();
    net::AddrPort peer = conn->RemoteAddr();
    peer.addr = peer.addr.Unmap();
    natKey key{peer.addr, peer.port};
    auto sp = nat_->acquire(key);
    if (!sp) {
      // SECURITY: only connections the packet side redirected have an entry; anyone else who
      // reaches the proxy port is reset at once.
      log_.Debug("прокси: неизвестное соединение", {{"from", peer.ToString()}});
      conn->Abort();
      return;
    }
    // The peer address is the server's, since the packet side swapped it in as the source; only
    // the port had to be looked up.
    net::AddrPort dst{peer.addr, *sp};
    auto stream = dialer_->DialStream(ctx_, dst);
    if (!stream) {
      log_.Warn("TCP игры: не удалось открыть поток через туннель",
                {{"dst", dst.ToString()}, {"err", stream.error()}});
      conn->Abort();
      nat_->release(key, accepted);
      return;
    }
    std::shared_ptr<net::Conn> s(std::move(*stream));
    {
      std::lock_guard lk(mu_);
      // close() may have run during the dial, when this stream was not yet in conns_, so both ends
      // are reset here.
      if (closed_) {
        conn->Abort();
        s->Abort();
        nat_->release(key, accepted);
        return;
      }
      conns_.insert(s);
    }
    active_.fetch_add(1);
    log_.Info("TCP игры через туннель", {{"dst", dst.ToString()}, {"local_port", peer.port}});
    auto t0 = std::chrono::steady_clock::now();
    protocol::Splice(*conn, *s, ctx_);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    log_.Debug("TCP игры: соединение закрыто", {{"dst", dst.ToString()}, {"duration", took}});
    active_.fetch_sub(1);
    {
      std::lock_guard lk(mu_);
      conns_.erase(s);
    }
    nat_->release(key, accepted);
  }

  std::unique_ptr<net::Listener> ln_;
  std::shared_ptr<natTable> nat_;
  StreamDialer* dialer_;
  core::Logger log_;
  const core::Clock* clock_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::set<std::shared_ptr<net::Conn>> conns_;  // guarded by mu_
  std::list<Handler> handlers_;                 // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

TCPRedirect::TCPRedirect(RedirectConfig cfg) : cfg_(std::move(cfg)) {}

TCPRedirect::~TCPRedirect() { Stop(); }

// Claims the start under the lock, does the slow steps outside it, then takes the lock again to
// publish the result. Each early return after the claim calls finish(), or Stop would wait forever
// on starting_. A call that finds another start in progress returns success without waiting for
// it.
core::Error TCPRedirect::Start(const core::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || starting_ || run_ || !cfg_.Streams) return core::Error();
    starting_ = true;
  }
  auto finish = [this] {
    std::lock_guard lk(mu_);
    starting_ = false;
    startDone_.notify_all();
  };
  auto nat = std::make_shared<natTable>();
  // Listens on all interfaces because diverted packets arrive at the game's own local address,
  // whichever that is; port 0 lets the system choose.
  auto ln = net::Listen(*net::AddrPort::Parse("0.0.0.0:0"));
  if (!ln) {
    finish();
    return core::Errorf("TCP-прокси: {}", ln.error());
  }
  auto prx = std::make_shared<proxy>(std::move(*ln), nat, cfg_.Streams, cfg_.Logger, cfg_.Clock);
  if (auto e = cfg_.AllowProxyInFirewall(prx->Port)) {
    cfg_.Logger.Warn("не удалось добавить правило брандмауэра, TCP может не пройти", {{"err", e}});
  }
  auto h = cfg_.Driver->Open(tcpFilter(cfg_.Exclude), windivert::LayerNetwork, cfg_.Priority,
                             windivert::FlagsNone);
  if (!h) {
    prx->close();
    cfg_.RemoveProxyFromFirewall(prx->Port);
    finish();
    return h.error();
  }
  auto r = std::make_unique<running>();
  auto [rctx, cancel] = core::Context::WithCancel(ctx);
  r->Handle = std::move(*h);
  r->Prx = prx;
  r->NAT = nat;
  r->Cancel = cancel;
  {
    // Threads start only if Stop has not been called meanwhile. Otherwise r stays set, and the
    // code below undoes the listener, rule and handle.
    std::unique_lock lk(mu_);
    starting_ = false;
    startDone_.notify_all();
    if (!stopped_) {
      r->Threads.emplace_back([prx] { prx->serve(); });
      r->Threads.emplace_back([this, ctx = rctx, nat] { janitor(ctx, nat); });
      r->Threads.emplace_back([this, ctx = rctx, h = r->Handle.get(), nat, port = prx->Port] {
        run(ctx, h, nat, port);
      });
      run_ = std::move(r);
    }
  }
  if (r) {  // stopped while starting: undo what was just made
    teardown(std::move(*r));
    return core::Error();
  }
  cfg_.Logger.Info("TCP будет идти через туннель", {{"proxy_port", prx->Port}});
  return core::Error();
}

void TCPRedirect::Stop() {
  std::unique_ptr<running> r;
  {
    std::unique_lock lk(mu_);
    stopped_ = true;
    startDone_.wait(lk, [this] { return !starting_; });
    r = std::move(run_);
  }
  if (r) teardown(std::move(*r));
}

// The order matters. The proxy closes first, while the packet loop can still translate its resets.
// Cancel precedes Shutdown so that the loop finds its context done when Recv fails and exits
// without logging an error. The handle is closed after the join because the loop uses it through a
// raw pointer.
void TCPRedirect::teardown(running r) {
  uint16_t port = r.Prx->Port;
  // The grace is needed only when there are resets to carry.
  if (r.Prx->close() > 0) std::this_thread::sleep_for(cfg_.ResetGrace);
  if (r.Cancel) r.Cancel();
  if (r.Handle) (void)r.Handle->Shutdown();
  cfg_.RemoveProxyFromFirewall(port);
  r.Threads.clear();  // joins
  if (r.Handle) (void)r.Handle->Close();
}

void TCPRedirect::janitor(core::Context ctx, std::shared_ptr<natTable> nat) {
  core::TimePoint next = cfg_.Clock->Now() + kJanitorTick;
  while (cfg_.Clock->SleepUntil(ctx, next)) {
    nat->expire(next);
    // Steps from the planned time rather than from now, so ticks stay 5 s apart however long
    // expire takes.
    next += kJanitorTick;
  }
}

// Handle, table and proxy port are fixed while redirection runs, so they are handed in rather
// than read under the lock.
void TCPRedirect::run(core::Context ctx, windivert::Handle* h, std::shared_ptr<natTable> nat,
                      uint16_t proxyPort) {
  std::vector<uint8_t> buf(kBufSize);
  windivert::Address addr;
  for (;;) {
    auto n = h->Recv(buf, addr);
    if (!n) {
      if (ctx.Done()) return;
      if (windivert::ErrorCode(n.error()) == windivert::ErrInsufficientBuffer) continue;
      cfg_.Logger.Error("перехват TCP остановлен", {{"err", n.error()}});
      return;
    }
    std::span<uint8_t> pkt(buf.data(), *n);
    if (redirect(pkt, addr, cfg_.Clock->Now(), *nat, proxyPort)) {
      // Rewriting leaves the old checksums in place. If they cannot be recomputed, the packet is
      // dropped rather than sent.
      if (auto e = windivert::CalcChecksums(pkt, &addr)) {
        cfg_.Logger.Debug("checksum", {{"err", e}});
        continue;
      }
    }
    if (auto e = h->Send(pkt, addr))
      cfg_.Logger.Debug("не удалось вернуть TCP-пакет в сеть", {{"err", e}});
  }
}

bool TCPRedirect::redirect(std::span<uint8_t> pkt, windivert::Address& addr, core::TimePoint now,
                           natTable& nat, uint16_t proxyPort) {
  TCP4 t;
  if (!parseTCP4(pkt, t)) return false;
  if (t.src.port == proxyPort) {
    auto sp = nat.serverPort({t.dst.addr, t.dst.port}, now);
    if (!sp) return false;
    rewriteTCP4(pkt, t.ipHeaderLen, {t.dst.addr, *sp}, {t.src.addr, t.dst.port});
  } else {
    const net::AddrPort& L = t.src;
    const net::AddrPort& S = t.dst;
    if (!protocol::Routable(S.addr)) return false;
    natKey key{S.addr, L.port};
    // Only a SYN without ACK opens a connection, so the program check runs just there; later
    // packets need a matching entry. When add returns false only the log line is skipped, and the
    // packet is still turned.
    if ((t.flags & (TCPFlagSYN | TCPFlagACK)) == TCPFlagSYN) {
      if (!cfg_.IsGame(L, S)) return false;
      if (nat.add(key, S.port, now)) {
        cfg_.Logger.Debug("перехвачено TCP-соединение игры",
                          {{"dst", S.ToString()}, {"local_port", L.port}});
      }
    } else if (!nat.match(key, S.port, now)) {
      return false;
    }
    rewriteTCP4(pkt, t.ipHeaderLen, {S.addr, L.port}, {L.addr, proxyPort});
  }
  // Both directions end at this machine, so the packet goes back in as incoming.
  addr.SetOutbound(false);
  return true;
}

int TCPRedirect::Active() const {
  std::lock_guard lk(mu_);
  // Stop and a failed start leave run_ empty, so this gives 0 even while teardown is still going
  // on.
  return run_ ? run_->Prx->Active() : 0;
}

uint16_t TCPRedirect::ProxyPort() const {
  std::lock_guard lk(mu_);
  return run_ ? run_->Prx->Port : 0;
}

std::shared_ptr<natTable> TCPRedirect::NAT() const {
  std::lock_guard lk(mu_);
  return run_ ? run_->NAT : nullptr;
}

}  // namespace vb::capture
