#include "internal/relay/stream_relay.h"

#include "internal/net/tcp.h"
#include "internal/protocol/credentials.h"
#include "internal/protocol/data.h"
#include "internal/protocol/splice.h"
#include "internal/protocol/stream.h"

#include <atomic>
#include <list>
#include <system_error>
#include <thread>

namespace vb::relay {

namespace {

using namespace std::chrono_literals;

// The accept loop wakes at least this often to join the threads of finished connections.
constexpr auto kReapEvery = 1s;
// After a failed accept (out of descriptors, for one) the loop waits this long before the next.
constexpr auto kAcceptBackoff = 100ms;
// What a refused client may still have in flight is read and dropped up to this many bytes;
// one that keeps sending beyond it is reset.
constexpr size_t kRefusalDrainBytes = 256 << 10;

// Gives back one unit of a counter once, at release() or at the end of the scope.
class Held {
 public:
  explicit Held(std::atomic<uint64_t>& n) : n_(n) {}
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void release() {
    if (held_) n_.fetch_sub(1);
    held_ = false;
  }

 private:
  std::atomic<uint64_t>& n_;
  bool held_ = true;
};

}  // namespace

struct StreamRelay::Impl {
  StreamConfig cfg;
  protocol::AcceptConfig accept;
  std::unique_ptr<net::Listener> ln;
  core::Context life;  // cancelled by Close or by the end of Run's context
  core::CancelFunc lifeCancel;
  std::atomic<bool> ran{false};

  std::atomic<uint64_t> accepted{0}, spliced{0}, forbidden{0}, unreachable{0}, badHandshake{0},
      dropLimit{0}, conns{0}, handshakes{0};

  struct Slot {
    std::jthread th;
    std::atomic<bool> done{false};
  };
  std::list<std::unique_ptr<Slot>> slots;  // the accept thread's only

  // Sets a deadline on conn without undoing a shutdown: once life has ended, the connection's
  // deadline stays in the past whatever this call raced with.
  void setDeadline(net::Conn& conn, net::Deadline t) {
    (void)conn.SetDeadline(t);
    if (life.Done()) (void)conn.SetDeadline(net::LongPast);
  }

  void serve(std::unique_ptr<net::TCPConn> c) {
    Held conn(conns), hs(handshakes);
    if (cfg.ForwardTo) {
      serveForwarder(std::move(c), hs);
    } else {
      serveExit(std::move(c), hs);
    }
  }

  void serveForwarder(std::unique_ptr<net::TCPConn> c, Held& hs) {
    auto [dctx, dcancel] = core::Context::WithTimeout(life, cfg.ConnectLimit);
    auto up = net::Dial(dctx, *cfg.ForwardTo);
    dcancel();
    if (!up) {
      if (!life.Done()) {
        unreachable.fetch_add(1);
        cfg.Log.Debug("пересылка: выход недоступен",
                      {{"peer", c->RemoteAddr().ToString()}, {"err", up.error()}});
      }
      c->Abort();
      return;
    }
    hs.release();
    spliced.fetch_add(1);
    protocol::Splice(*c, **up, life);
  }

  void serveExit(std::unique_ptr<net::TCPConn> c, Held& hs) {
    const std::string peer = c->RemoteAddr().ToString();
    std::shared_ptr<net::Conn> conn(std::move(c));
    // Shutdown cuts whatever this connection is blocked in. The action holds its own reference:
    // it may still run after this function has returned.
    auto cut = life.AfterFunc([conn] { (void)conn->SetDeadline(net::LongPast); });
    struct StopCut {
      core::AfterFuncStop& s;
      ~StopCut() { (void)s.Stop(); }
    } stopCut{cut};

    // SECURITY: the hello, the ticket and the connect request must all arrive within the limit;
    // a connection that stalls is reset and its handshake slot freed.
    setDeadline(*conn, std::chrono::steady_clock::now() + cfg.HandshakeLimit);
    auto s = protocol::AcceptStream(conn, accept);
    auto dst = [&]() -> core::Result<net::AddrPort> {
      if (!s) return core::Fail(s.error());
      return (*s)->ReadConnect();
    }();
    if (!dst) {
      if (!life.Done()) {
        badHandshake.fetch_add(1);
        cfg.Log.Debug("поток: рукопожатие не удалось", {{"peer", peer}, {"err", dst.error()}});
      }
      conn->Abort();
      return;
    }
    hs.release();
    protocol::Stream& stream = **s;
    setDeadline(*conn, net::NoDeadline);

    // SECURITY: the exit is no way into the networks around it (or to itself) unless asked.
    if ((!cfg.AllowPrivate && !protocol::Routable(dst->addr)) || dst->port == 0) {
      forbidden.fetch_add(1);
      cfg.Log.Debug("поток: адрес назначения запрещён", {{"peer", peer}, {"dst", dst->ToString()}});
      refuse(stream, protocol::ReplyForbidden);
      return;
    }
    auto [dctx, dcancel] = core::Context::WithTimeout(life, cfg.ConnectLimit);
    auto target = net::Dial(dctx, *dst);
    dcancel();
    if (!target) {
      if (life.Done()) {
        stream.Abort();
        return;
      }
      unreachable.fetch_add(1);
      cfg.Log.Debug("поток: цель недоступна",
                    {{"peer", peer}, {"dst", dst->ToString()}, {"err", target.error()}});
      refuse(stream, protocol::ReplyUnreachable);
      return;
    }
    if (auto e = stream.SendReply(protocol::ReplyOK)) {
      cfg.Log.Debug("поток: ответ не отправлен", {{"peer", peer}, {"err", e}});
      stream.Abort();
      (*target)->Abort();
      return;
    }
    spliced.fetch_add(1);
    protocol::Splice(stream, **target, life);
  }

  // Answers with a refusal and ends the connection so that the client reads the reply: an
  // orderly end of our side, then what the client had already sent is read and dropped until
  // it hangs up. Closing with unread bytes would send a reset, and some systems (Windows among
  // them) throw away received data that the program has not read yet when a reset arrives.
  void refuse(protocol::Stream& s, protocol::ReplyStatus st) {
    net::Conn& tcp = s.Underlying();
    setDeadline(tcp, std::chrono::steady_clock::now() + cfg.RefusalLinger);
    if (s.SendReply(st) || tcp.CloseWrite()) {
      s.Abort();
      return;
    }
    uint8_t buf[4096];
    size_t drained = 0;
    while (drained < kRefusalDrainBytes) {
      auto r = tcp.Read(buf);
      if (r.err) break;
      drained += r.n;
    }
    (void)s.Close();
  }

  // Joins the threads of finished connections; all of them when `all`.
  void reap(bool all) {
    for (auto it = slots.begin(); it != slots.end();) {
      if (all || (*it)->done.load()) {
        (*it)->th.join();
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
  }
};

StreamRelay::StreamRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StreamRelay::~StreamRelay() { Close(); }

core::Result<std::unique_ptr<StreamRelay>> StreamRelay::New(StreamConfig cfg) {
  auto impl = std::make_unique<Impl>();
  if (!cfg.ForwardTo) {
    if (cfg.PSK.empty() && cfg.Tickets.empty() && !cfg.TicketSecrets) {
      return core::Fail(core::Error::New("нужен PSK или хотя бы один билет"));
    }
    impl->accept.Secrets = cfg.TicketSecrets;
    if (!cfg.PSK.empty()) {
      if (auto c = protocol::NewCodec(cfg.PSK); !c) return core::Fail(c.error());
    }
    impl->accept.PSK = cfg.PSK;
    for (const auto& t : cfg.Tickets) {
      protocol::AcceptTicket a;
      a.Raw = t.Ticket;
      a.Record.Key = t.Key;
      impl->accept.Tickets.push_back(std::move(a));
    }
  }
  auto ln = net::Listen(cfg.Listen);
  if (!ln) return core::Fail(core::Errorf("tcp {}: {}", cfg.Listen.ToString(), ln.error()));
  impl->ln = std::move(*ln);
  impl->cfg = std::move(cfg);
  auto [life, cancel] = core::Context::WithCancel(core::Context::Background());
  impl->life = life;
  impl->lifeCancel = cancel;
  return std::unique_ptr<StreamRelay>(new StreamRelay(std::move(impl)));
}

core::Error StreamRelay::Run(const core::Context& ctx) {
  Impl& m = *impl_;
  if (m.ran.exchange(true)) return core::Error::New("релей потоков уже запускался");
  auto stop = ctx.AfterFunc([cancel = m.lifeCancel] { cancel(); });
  m.cfg.Log.Info("релей потоков запущен", {{"listen", m.ln->Addr().ToString()},
                                           {"role", m.cfg.ForwardTo ? "forwarder" : "exit"}});
  while (!m.life.Done()) {
    m.reap(false);
    auto [actx, acancel] = core::Context::WithTimeout(m.life, kReapEvery);
    auto c = m.ln->Accept(actx);
    acancel();
    if (!c) {
      if (m.life.Done() || c.error().is(net::ErrClosed)) break;
      if (c.error().is(core::ErrDeadlineExceeded)) continue;
      m.cfg.Log.Warn("релей потоков: accept", {{"err", c.error()}});
      m.life.Wait(kAcceptBackoff);
      continue;
    }
    m.accepted.fetch_add(1);
    // SECURITY: caps on open connections and on those still in their handshake; beyond them a
    // connection is reset at once. Only this thread adds to the counters, so check-then-add holds.
    if (m.conns.load() >= m.cfg.MaxConns || m.handshakes.load() >= m.cfg.MaxHandshakes) {
      m.dropLimit.fetch_add(1);
      (*c)->Abort();
      continue;
    }
    m.conns.fetch_add(1);
    m.handshakes.fetch_add(1);
    auto slot = std::make_unique<Impl::Slot>();
    Impl::Slot* sp = slot.get();
    try {
      sp->th = std::jthread([&m, sp, conn = std::move(*c)]() mutable {
        m.serve(std::move(conn));
        sp->done.store(true);
      });
    } catch (const std::system_error& e) {
      // Out of threads: the connection went down with the thread that never started.
      m.conns.fetch_sub(1);
      m.handshakes.fetch_sub(1);
      m.dropLimit.fetch_add(1);
      m.cfg.Log.Warn("релей потоков: поток не создан", {{"err", e.what()}});
      continue;
    }
    m.slots.push_back(std::move(slot));
  }
  // Ordered: stop accepting, cut every connection (their actions and splices watch life), wait
  // for their threads.
  m.lifeCancel();
  (void)m.ln->Close();
  m.reap(true);
  (void)stop.Stop();
  StreamStats st = GetStats();
  m.cfg.Log.Info("релей потоков остановлен", {{"accepted", st.Accepted},
                                              {"spliced", st.Spliced},
                                              {"forbidden", st.Forbidden},
                                              {"unreachable", st.Unreachable},
                                              {"bad_handshake", st.BadHandshake},
                                              {"drop_limit", st.DropLimit}});
  return {};
}

void StreamRelay::Close() {
  // Run notices, stops accepting and closes the listener itself once its Accept has returned;
  // without a Run the listener closes with the relay.
  impl_->lifeCancel();
}

net::AddrPort StreamRelay::LocalAddr() const { return impl_->ln->Addr(); }

StreamStats StreamRelay::GetStats() const {
  const Impl& m = *impl_;
  StreamStats s;
  s.Accepted = m.accepted.load();
  s.Spliced = m.spliced.load();
  s.Forbidden = m.forbidden.load();
  s.Unreachable = m.unreachable.load();
  s.BadHandshake = m.badHandshake.load();
  s.DropLimit = m.dropLimit.load();
  s.Conns = m.conns.load();
  s.Handshakes = m.handshakes.load();
  return s;
}

}  // namespace vb::relay
