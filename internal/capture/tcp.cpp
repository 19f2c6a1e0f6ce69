// TCP redirection: a game's connections are turned around at the packet level and delivered to
// a local proxy, which carries each one as an encrypted stream through the exit.
//
//   game L:lp → server S:sp   becomes   S:lp → L:P   (reaches the proxy)
//   proxy L:P → S:lp          becomes   S:sp → L:lp  (reaches the game)
//
// The NAT table remembers sp for every (S, lp) the game opened while redirection was on; packets
// of connections it does not know pass unchanged, so older connections and other programs are
// never touched.
#include "internal/capture/capturer.h"
#include "internal/capture/firewall.h"
#include "internal/capture/packet.h"
#include "internal/net/tcp.h"
#include "internal/protocol/splice.h"

#include <list>
#include <set>

namespace vb::capture {

namespace {
using namespace std::chrono_literals;
constexpr auto kJanitorTick = 5s;
// After the proxy aborts its connections the redirect loop keeps running this long, so the
// resets still reach the games translated.
constexpr auto kResetGrace = 200ms;
constexpr auto kAcceptRetry = 10ms;
constexpr size_t kBufSize = 65535;
}  // namespace

class Capturer::tcpProxy : public std::enable_shared_from_this<tcpProxy> {
 public:
  tcpProxy(std::unique_ptr<net::Listener> ln, std::shared_ptr<natTable> nat, StreamDialer* d,
           core::Logger log, const core::Clock* clock)
      : ln_(std::move(ln)), nat_(std::move(nat)), dialer_(d), log_(std::move(log)), clock_(clock) {
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    port = ln_->Addr().port;
  }

  void serve() {
    for (;;) {
      auto c = ln_->Accept(core::Context::Background());
      if (!c) {
        if (c.error().is(net::ErrClosed) || isClosed()) return;
        log_.Debug("прокси: ошибка accept", {{"err", c.error()}});
        ctx_.Wait(kAcceptRetry);
        continue;
      }
      std::shared_ptr<net::Conn> conn(std::move(*c));
      std::lock_guard lk(mu_);
      if (closed_) {
        conn->Abort();
        return;
      }
      reapLocked();
      conns_.insert(conn);
      auto self = shared_from_this();
      handlers_.emplace_back();
      auto& slot = handlers_.back();
      slot.thread = std::jthread([self, conn, done = &slot.done] {
        self->handle(conn);
        std::lock_guard l(self->mu_);
        self->conns_.erase(conn);
        *done = true;
      });
    }
  }

  void close() {
    std::list<Handler> handlers;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      cancel_();
      (void)ln_->Close();
      for (auto& c : conns_) c->Abort();
      handlers.swap(handlers_);
    }
    handlers.clear();  // joins every handler
  }

  int Active() const { return active_.load(); }
  uint16_t port = 0;

 private:
  struct Handler {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  bool isClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Joins the handlers that have finished so the list does not grow with every connection.
  void reapLocked() {
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->done) {
        it->thread.join();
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

core::Error Capturer::syncTCP() {
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = tcpProcs_.size();
  }
  std::lock_guard lk(tcpMu_);
  if (n == 0 || tcp_ || closed_ || !runCtx_ || !cfg_.Streams) return core::Error();
  auto nat = std::make_shared<natTable>();
  auto ln = net::Listen(*net::AddrPort::Parse("0.0.0.0:0"));
  if (!ln) return core::Errorf("TCP-прокси: {}", ln.error());
  auto proxy = std::make_shared<tcpProxy>(std::move(*ln), nat, cfg_.Streams, log_, clock_);
  auto allow = cfg_.AllowProxyInFirewall ? cfg_.AllowProxyInFirewall : allowProxyInFirewall;
  if (auto e = allow(proxy->port)) {
    log_.Warn("не удалось добавить правило брандмауэра, TCP может не пройти", {{"err", e}});
  }
  auto h = driver_->Open(tcpFilter(cfg_.Exclude), windivert::LayerNetwork, cfg_.Priority,
                         windivert::FlagsNone);
  if (!h) {
    proxy->close();
    return h.error();
  }
  auto [ctx, cancel] = core::Context::WithCancel(*runCtx_);
  tcp_ = std::move(*h);
  proxy_ = proxy;
  nat_ = nat;
  tcpCancel_ = cancel;
  tcpThreads_.emplace_back([proxy] { proxy->serve(); });
  tcpThreads_.emplace_back([this, ctx = ctx, nat] { natJanitor(ctx, nat); });
  tcpThreads_.emplace_back(
      [this, ctx = ctx, h = tcp_.get(), nat, port = proxy->port] { runTCP(ctx, h, nat, port); });
  log_.Info("TCP будет идти через туннель", {{"proxy_port", proxy->port}});
  return core::Error();
}

void Capturer::stopTCP() {
  std::lock_guard lk(tcpMu_);
  if (closed_) return;
  closed_ = true;
  if (!tcp_) return;
  proxy_->close();
  // Real time, not the injectable clock: the grace lets real packets through the redirect loop.
  std::this_thread::sleep_for(kResetGrace);
  if (tcpCancel_) tcpCancel_();
  (void)tcp_->Shutdown();
  auto remove =
      cfg_.RemoveProxyFromFirewall ? cfg_.RemoveProxyFromFirewall : removeProxyFromFirewall;
  remove(proxy_->port);
}

void Capturer::natJanitor(core::Context ctx, std::shared_ptr<natTable> nat) {
  core::TimePoint next = clock_->Now() + kJanitorTick;
  while (clock_->SleepUntil(ctx, next)) {
    nat->expire(next);
    next += kJanitorTick;
  }
}

// Handle, table and proxy port are fixed while redirection runs, so they are handed in rather
// than read under tcpMu_ (which stopTCP holds while it waits for this loop's last packets).
void Capturer::runTCP(core::Context ctx, windivert::Handle* h, std::shared_ptr<natTable> nat,
                      uint16_t proxyPort) {
  std::vector<uint8_t> buf(kBufSize);
  windivert::Address addr;
  for (;;) {
    auto n = h->Recv(buf, addr);
    if (!n) {
      if (ctx.Done()) return;
      if (windivert::ErrorCode(n.error()) == windivert::ErrInsufficientBuffer) continue;
      log_.Error("перехват TCP остановлен", {{"err", n.error()}});
      return;
    }
    std::span<uint8_t> pkt(buf.data(), *n);
    if (redirectTCP(pkt, addr, clock_->Now(), *nat, proxyPort)) {
      if (auto e = windivert::CalcChecksums(pkt, &addr)) {
        log_.Debug("checksum", {{"err", e}});
        continue;
      }
    }
    if (auto e = h->Send(pkt, addr))
      log_.Debug("не удалось вернуть TCP-пакет в сеть", {{"err", e}});
  }
}

bool Capturer::redirectTCP(std::span<uint8_t> pkt, windivert::Address& addr, core::TimePoint now,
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
    if ((t.flags & (TCPFlagSYN | TCPFlagACK)) == TCPFlagSYN) {
      if (!isGameTCP(L.port)) return false;
      if (nat.add(key, S.port, now)) {
        log_.Debug("перехвачено TCP-соединение игры",
                   {{"dst", S.ToString()}, {"local_port", L.port}});
      }
    } else if (!nat.match(key, S.port, now)) {
      return false;
    }
    rewriteTCP4(pkt, t.ipHeaderLen, {S.addr, L.port}, {L.addr, proxyPort});
  }
  addr.SetOutbound(false);
  return true;
}

bool Capturer::isGameTCP(uint16_t port) {
  std::lock_guard lk(mu_);
  auto owner = tcpOwners_.owner(port, clock_->Now());
  if (!owner) {
    log_.Warn("не удалось получить таблицу TCP-соединений", {{"err", owner.error()}});
    return false;
  }
  if (!*owner) {
    log_.Debug("владелец TCP-соединения не найден, пропускаю напрямую", {{"local_port", port}});
    return false;
  }
  return ownedByLocked(**owner, tcpProcs_);
}

int Capturer::ActiveTCP() const {
  std::shared_ptr<tcpProxy> p;
  {
    std::lock_guard lk(tcpMu_);
    p = proxy_;
  }
  return p ? p->Active() : 0;
}

uint16_t Capturer::ProxyPort() const {
  std::lock_guard lk(tcpMu_);
  return proxy_ ? proxy_->port : 0;
}

std::shared_ptr<natTable> Capturer::NAT() const {
  std::lock_guard lk(tcpMu_);
  return nat_;
}

}  // namespace vb::capture
