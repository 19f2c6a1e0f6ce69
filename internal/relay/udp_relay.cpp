// The relay's sockets, workers and event loop; the two roles live in exit_role.cpp and
// forwarder_role.cpp.
#include "internal/relay/udp_relay.h"

#include "internal/relay/udp_relay_impl.h"
#include "internal/protocol/credentials.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vb::relay {

namespace {

// Moves UDP datagrams in batches between the relay's listening port and the handlers of its two
// roles, exit and forwarder. New checks the configuration and gives each worker its own socket,
// epoll set and wake descriptor; Run starts one thread per worker and blocks until Close or the
// context ends it. In a worker's loop, received datagrams pass through an InBatch to the role's
// handler, and replies gather in an OutBatch that is flushed when full and at the end of each
// event round. Batches, flows and counters belong to one worker, while sessions sit in locked
// shards and their limits in atomics shared by all workers. Close only signals; the destructor
// joins the threads before it releases what they use.
core::Error errnoError(std::string_view what) {
  return core::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

// The headers are tied to their buffers once; only the lengths that the kernel overwrites need
// setting again before each receive. The length offered is kHeadroom less than kBufSize.
InBatch::InBatch() : storage(size_t(kBatch) * kBufSize) {
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {data(i), kBufSize - kHeadroom};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_control = control[i].b;
  }
  arm();
}

// recvmmsg replaces both lengths with what it actually wrote. Without the reset, a later receive
// would offer the shrunken control space and could lose the overflow count.
void InBatch::arm() {
  for (auto& m : msgs) {
    m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    m.msg_hdr.msg_controllen = sizeof(Control::b);
  }
}

// Adds up what the socket lost since `last`, which must persist between calls for the same socket.
// If `last` is 4294967290 and the kernel now reports 4, the unsigned difference is 10, right
// across the wrap. Messages without the option add nothing.
uint64_t InBatch::overflow(int k, uint32_t& last) const {
  uint64_t dropped = 0;
  for (int i = 0; i < k; ++i) {
    // The header is const here; the CMSG macros only read through it.
    auto* h = const_cast<msghdr*>(&msgs[i].msg_hdr);
    for (cmsghdr* cm = CMSG_FIRSTHDR(h); cm; cm = CMSG_NXTHDR(h, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SO_RXQ_OVFL) continue;
      uint32_t v = 0;
      std::memcpy(&v, CMSG_DATA(cm), sizeof v);
      // The kernel's count only grows (wrapping at 2^32): the difference is what is new.
      dropped += uint32_t(v - last);
      last = v;
    }
  }
  return dropped;
}

// Asks the kernel to attach its count of dropped datagrams to received ones. If the option does
// not take effect, overflow() finds no such message and returns 0.
void reportOverflow(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
}

// clear() keeps the capacity, so a slot reserved here can be refilled without allocating again.
OutBatch::OutBatch() {
  for (auto& b : bufs) b.reserve(kBufSize + protocol::Overhead);
}

// Prepares the next entry but does not count it: until commit(), another call hands out the same
// buffer, so a half-built packet can simply be abandoned. There is no check for a full batch; n
// must be below kBatch.
protocol::Bytes& OutBatch::slot(const sockaddr_in& dst) {
  to[n] = dst;
  src[n] = n;
  bufs[n].clear();
  return bufs[n];
}

void OutBatch::commit() { ++n; }

// Queues the previous packet for one more address without copying it. After one commit and two
// repeats, src is 0, 0, 0 and three datagrams share one buffer. It needs an entry already in the
// batch, so no flush may come between.
void OutBatch::repeat(const sockaddr_in& dst) {
  to[n] = dst;
  src[n] = src[n - 1];
  ++n;
}

std::pair<uint64_t, uint64_t> OutBatch::flush() {
  uint64_t sent = 0, failed = 0;
  int off = 0;
  // Pointers and sizes are taken only now, because filling a buffer may have moved it.
  for (int i = 0; i < n; ++i) {
    iov[i] = {bufs[src[i]].data(), bufs[src[i]].size()};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  // sendmmsg stops at the first failure and reports it only when nothing was sent before it. With
  // 5 queued and the third unsendable, the calls return 2, -1 and 2, giving 4 sent and 1 failed.
  // Every pass but an interrupted one advances `off`, so the loop ends.
  while (off < n) {
    int r = sendmmsg(fd, msgs.data() + off, static_cast<unsigned>(n - off), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      // The first datagram could not be sent (full buffer, unreachable): drop it, go on.
      ++failed;
      ++off;
      continue;
    }
    sent += static_cast<uint64_t>(r);
    off += r;
  }
  n = 0;
  return {sent, failed};
}

// New can give up with either descriptor still negative, hence the checks.
Worker::~Worker() {
  if (epfd >= 0) close(epfd);
  if (wakefd >= 0) close(wakefd);
}

// The event carries `p` itself, so the object must outlive its registration. Registration is
// level-triggered: data left unread is reported again by the next wait.
bool Worker::watch(int fd, Pollable* p) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = p;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Worker::unwatch(int fd) { epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr); }

// Logs at most once per sweep interval, since loop() clears the flag after each sweep; otherwise a
// failing socket could flood the log.
void Worker::warnIO(std::string_view what, const core::Error& err) {
  if (warnedIO) return;
  warnedIO = true;
  relay.cfg.Log.Warn(what, {{"err", err}});
}

// Reports only the growth since the last warning: 25 dropped now against 10 then logs 15.
void Worker::warnOverflow() {
  uint64_t n = c.dropOverflow.load(std::memory_order_relaxed);
  if (n == overflowWarned) return;
  relay.cfg.Log.Warn("релей: очередь приёма сокета переполнена, датаграммы потеряны",
                     {{"dropped", n - overflowWarned}, {"worker", index}});
  overflowWarned = n;
}

void Worker::flushOut() {
  if (out.n == 0) return;
  auto [sent, failed] = out.flush();
  bump(c.toClients, sent);
  if (failed) bump(c.dropIO, failed);
}

void Worker::onListen(int64_t now) {
  // The bound keeps a flooded listening socket from starving this worker's other descriptors;
  // whatever remains wakes the next epoll_wait.
  for (int round = 0; round < kRoundsPerEvent; ++round) {
    in.arm();
    int k = recvmmsg(listen.Fd(), in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (k <= 0) return;
    if (uint64_t lost = in.overflow(k, listenDrops)) bump(c.dropOverflow, lost);
    for (int i = 0; i < k; ++i) {
      const auto& m = in.msgs[i];
      // SECURITY: a datagram larger than the buffer arrives cut short; never act on part of one.
      if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        bump(c.fromClients);
        bump(c.dropMalformed);
        continue;
      }
      if (relay.forwarder) {
        forwardDatagram(in.data(i), m.msg_len, in.from[i], now);
      } else {
        // Each datagram of the batch has its own plaintext buffer, because the queued sends point
        // into them until flushToFlow().
        exitDatagram(in.data(i), m.msg_len, in.from[i], now, plains[i]);
      }
      // Makes room before the next datagram can ask for a slot.
      if (out.n == kBatch) flushOut();
    }
    // Before the next batch overwrites the plaintexts it points into.
    flushToFlow();
    // A short batch means the queue was emptied, so another call would most likely find nothing.
    if (k < kBatch) return;
  }
}

void Worker::loop() {
  epoll_event evs[64];
  const int64_t sweepNs = std::chrono::nanoseconds(relay.cfg.SweepEvery).count();
  // At least 1, as a timeout of 0 would turn an idle loop into a spin. The timeout also lets a
  // worker without traffic reach its sweep.
  const int sweepMs = static_cast<int>(std::max<int64_t>(1, relay.cfg.SweepEvery.count()));
  int64_t nextSweep = relay.mono() + sweepNs;
  while (!relay.stopping.load(std::memory_order_acquire)) {
    int n = epoll_wait(epfd, evs, 64, sweepMs);
    // An interrupted wait is not an error: n is -1, the event loop below is skipped and the sweep
    // check still runs.
    if (n < 0 && errno != EINTR) {
      relay.cfg.Log.Error("релей: epoll_wait", {{"err", errnoError("epoll_wait")}});
      return;
    }
    int64_t now = relay.mono();
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<Pollable*>(evs[i].data.ptr);
      switch (p->kind) {
        case Kind::Listen:
          onListen(now);
          break;
        case Kind::Wake: {
          // Reading resets the eventfd, which would otherwise stay readable and be reported on
          // every wait. The stop flag itself is checked by the loop condition.
          uint64_t v;
          (void)!read(wakefd, &v, sizeof v);
          break;
        }
        case Kind::Flow:
          onFlow(static_cast<Flow&>(*p), now);
          break;
        case Kind::Upstream:
          onUpstream(static_cast<Upstream&>(*p));
          break;
      }
      if (out.n == kBatch) flushOut();
    }
    // Sends partly filled batches now; otherwise replies would sit until some later event.
    flushOut();
    // Later entries of evs may still point to objects that earlier ones retired, so these are
    // released only once the whole round is done.
    retiredClients.clear();
    retiredFlows.clear();
    // Expiry runs between event rounds, so no event of this round refers to a removed object.
    if (now >= nextSweep) {
      if (relay.forwarder) {
        sweepForwarder(now);
      } else {
        sweepExit(now);
      }
      warnOverflow();
      warnedIO = false;
      // Counted from now rather than from the missed deadline, so a late round does not cause a
      // burst of sweeps.
      nextSweep = now + sweepNs;
    }
  }
}

// Returns a shared reference taken under the shard lock, so the session stays alive even if
// another worker removes it meanwhile. Null means unknown.
std::shared_ptr<Session> UDPRelay::Impl::findSession(uint64_t sid) {
  Shard& s = shardOf(sid);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(sid);
  return it == s.m.end() ? nullptr : it->second;
}

// Has three outcomes: the existing session with false, null with false when a limit refuses, or
// the new session with true. The shard lock is held throughout, so two workers racing on one id
// end up with the same session.
std::pair<std::shared_ptr<Session>, bool> UDPRelay::Impl::addSession(
    uint64_t sid, const protocol::Codec& key, const Account& account, uint32_t from, int64_t now,
    const std::array<uint8_t, 32>& ticketKey, uint64_t keySeq, int64_t endsAt) {
  Shard& s = shardOf(sid);
  std::lock_guard lk(s.mu);
  if (auto it = s.m.find(sid); it != s.m.end()) return {it->second, false};
  // SECURITY: sessions cost memory; a flood of new authenticated ids stops at the cap, and
  // one account or one address stops at its own share of it.
  if (sessions.load(std::memory_order_relaxed) >= cfg.MaxSessions) return {nullptr, false};
  auto acct = accountUse.Get(account);
  if (!takeOne(acct->sessions, acctSessions)) return {nullptr, false};
  auto addr = addrUse.Get(from);
  if (!takeOne(addr->sessions, addrSessions)) {
    // The account's share was already taken; without giving it back, each refusal by address would
    // use up the account's limit for good.
    acct->sessions.fetch_sub(1, std::memory_order_relaxed);
    return {nullptr, false};
  }
  auto sess = std::make_shared<Session>();
  sess->id = sid;
  sess->cur = key;
  sess->account = account;
  sess->accountUse = std::move(acct);
  sess->addrUse = std::move(addr);
  sess->ticketKey = ticketKey;
  sess->keySeq = keySeq;
  sess->endsAt.store(endsAt, std::memory_order_relaxed);
  sess->lastSeen.store(now, std::memory_order_relaxed);
  s.m.emplace(sid, sess);
  sessions.fetch_add(1, std::memory_order_relaxed);
  cfg.Log.Debug("новая сессия", {{"session", fmt::format("{:016x}", sid)},
                                 {"mode", account.kind == Account::PSK ? "psk" : "ticket"}});
  return {sess, true};
}

// With `now` at 1000 s, a ticket expiring in 60 s and a grace of 30 s, the session ends at 1090 s.
// For a ticket 10 s past its expiry the result is 1020 s.
int64_t UDPRelay::Impl::ticketEnd(std::chrono::system_clock::time_point expires,
                                  int64_t now) const {
  // The wall clock is read once, when the ticket opens; from then on the session's end is a
  // point on the monotonic clock, so a step of the wall clock moves no session.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      expires - std::chrono::system_clock::now());
  // The sum is in nanoseconds, so TicketGrace has to count in them too.
  return now + left.count() + cfg.TicketGrace.count();
}

// Undoes the three increments of addSession, so it must run exactly once per removed session. It
// does not take the session out of its shard.
void UDPRelay::Impl::releaseSession(Session& s) {
  s.accountUse->sessions.fetch_sub(1, std::memory_order_relaxed);
  s.addrUse->sessions.fetch_sub(1, std::memory_order_relaxed);
  sessions.fetch_sub(1, std::memory_order_relaxed);
}

// The index also fits ticketCodecs, which New fills in the same order. The first match wins among
// duplicates, and -1 means none. Sizes are compared first so that std::equal cannot read past `t`.
int UDPRelay::Impl::findTicket(protocol::View t) const {
  for (size_t i = 0; i < cfg.Tickets.size(); ++i) {
    const auto& k = cfg.Tickets[i].Ticket;
    if (k.size() == t.size() && std::equal(k.begin(), k.end(), t.begin())) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

UDPRelay::UDPRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<UDPRelay>> UDPRelay::New(Config cfg) {
  auto impl = std::make_unique<Impl>();
  impl->forwarder = cfg.ForwardTo.has_value();
  if (!impl->forwarder) {
    if (cfg.PSK.empty() && cfg.Tickets.empty() && !cfg.TicketSecrets) {
      return core::Fail(core::Error::New("релей: нужен PSK или хотя бы один билет"));
    }
    if (!cfg.PSK.empty()) {
      auto c = protocol::NewCodec(cfg.PSK);
      if (!c) return core::Fail(c.error());
      impl->psk = std::move(*c);
    }
    for (const auto& t : cfg.Tickets) {
      if (t.Ticket.empty()) return core::Fail(core::Error::New("релей: пустой билет"));
      auto c = protocol::NewCodecKey(t.Key);
      if (!c) return core::Fail(c.error());
      impl->ticketCodecs.push_back(std::move(*c));
    }
  }
  impl->clock = cfg.Clock ? cfg.Clock : &core::SystemClock();
  impl->start = impl->clock->Now();
  // Zero or a negative setting means one worker per hardware thread; hardware_concurrency may
  // return 0 when it does not know, hence the minimum of 1.
  int workers = cfg.Workers > 0
                    ? cfg.Workers
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  workers = std::min(workers, 64);
  // cfg is moved from here on; the code below reads the settings through `c` or impl->cfg.
  impl->cfg = std::move(cfg);
  const Config& c = impl->cfg;
  impl->maxFlows = c.MaxFlows;
  if (impl->maxFlows == 0) {
    // Set aside the stream relay's connections (two descriptors each) and our own sockets.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    const size_t have = r.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(r.rlim_cur);
    // A limit of 1024 descriptors gives 768 flows, and 65536 gives 61376.
    impl->maxFlows = have > 8192 ? have - 4160 : have * 3 / 4;
  }
  impl->maxFlows = std::max<size_t>(impl->maxFlows, 16);
  // One account gets at most a quarter of the total, but never less than one session from that
  // quarter: with MaxSessions at 2, 2 / 4 is 0 and is raised to 1.
  impl->acctSessions = std::min(c.MaxSessionsPerAccount, std::max<size_t>(1, c.MaxSessions / 4));
  impl->acctFlows = std::min(c.MaxFlowsPerAccount, impl->maxFlows / 4);
  impl->addrSessions = std::min(c.MaxSessionsPerAddr, impl->acctSessions);
  impl->addrFlows = std::min(c.MaxFlowsPerAddr, impl->acctFlows);
  auto [life, cancel] = core::Context::WithCancel(core::Context::Background());
  impl->life = life;
  impl->cancel = cancel;

  net::AddrPort bindTo = impl->cfg.Listen;
  for (int i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>(*impl, i);
    // Every worker listens on the same port; the first bind settles the port when 0 was asked.
    auto s = net::udp::Socket::Listen(bindTo, true);
    if (!s) return core::Fail(s.error());
    w->listen = std::move(*s);
    if (i == 0) {
      impl->local = w->listen.LocalAddr();
      bindTo.port = impl->local.port;
    }
    w->listen.SetBuffers(kSocketBuffer);
    reportOverflow(w->listen.Fd());
    // Replies leave through the listening socket, so they come from the port the client wrote to.
    w->out.fd = w->listen.Fd();
    for (auto& b : w->plains) b.reserve(kBufSize);
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    w->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->epfd < 0 || w->wakefd < 0) return core::Fail(errnoError("epoll"));
    if (!w->watch(w->listen.Fd(), &w->listenTag) || !w->watch(w->wakefd, &w->wakeTag)) {
      return core::Fail(errnoError("epoll_ctl"));
    }
    impl->workers.push_back(std::move(w));
  }
  return std::unique_ptr<UDPRelay>(new UDPRelay(std::move(impl)));
}

// The joins must come before the cleanup, because workers use their flows and clients without a
// lock.
UDPRelay::~UDPRelay() {
  Close();
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Flows hold their session and sessions their flows: break the cycles, then let the
  // descriptors close as the last references go.
  for (auto& s : impl_->shards) {
    std::lock_guard lk(s.mu);
    for (auto& [id, sess] : s.m) {
      std::lock_guard sl(sess->mu);
      sess->flows.clear();
    }
    s.m.clear();
  }
  for (auto& w : impl_->workers) {
    for (auto& f : w->flows) f->session.reset();
    w->flows.clear();
    w->clients.clear();
  }
}

// Can run only once per relay; a second call returns an error at once. It blocks until the relay
// is stopped.
core::Error UDPRelay::Run(const core::Context& ctx) {
  if (impl_->ran.exchange(true)) return core::Error::New("релей: Run уже вызван");
  auto stop = ctx.AfterFunc([this] { Close(); });
  // Close may have come first, for instance from an already cancelled context; then no thread is
  // started. If it comes just after this check, the new threads see the flag and leave at once.
  if (!impl_->stopping.load()) {
    for (auto& w : impl_->workers) {
      Worker* wp = w.get();
      w->thread = std::jthread([wp] { wp->loop(); });
    }
    impl_->cfg.Log.Info("релей запущен", {{"listen", impl_->local.ToString()},
                                          {"role", impl_->forwarder ? "forwarder" : "exit"},
                                          {"workers", static_cast<int>(impl_->workers.size())}});
    impl_->life.WaitDone();
  }
  Close();
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  stop.Stop();
  // Taken after the joins, so the logged totals are final.
  Stats s = GetStats();
  impl_->cfg.Log.Info("релей остановлен", {{"from_clients", s.FromClients},
                                           {"to_clients", s.ToClients},
                                           {"to_servers", s.ToServers},
                                           {"from_servers", s.FromServers},
                                           {"drop_malformed", s.DropMalformed},
                                           {"drop_auth", s.DropAuth},
                                           {"drop_replay", s.DropReplay},
                                           {"drop_ticket", s.DropTicket},
                                           {"drop_refused", s.DropRefused},
                                           {"drop_limit", s.DropLimit},
                                           {"evicted", s.Evicted},
                                           {"drop_io", s.DropIO},
                                           {"drop_overflow", s.DropOverflow}});
  return {};
}

void UDPRelay::Close() {
  // The exchange lets just one caller do the work, so Close can be repeated and called from
  // several threads.
  if (impl_->stopping.exchange(true)) return;
  // Wake every worker out of epoll_wait; they see `stopping` and leave their loops. Sockets are
  // closed by the destructor after the threads are joined.
  for (auto& w : impl_->workers) {
    uint64_t one = 1;
    (void)!write(w->wakefd, &one, sizeof one);
  }
  // Releases Run, which waits on this context.
  impl_->cancel();
}

net::AddrPort UDPRelay::LocalAddr() const { return impl_->local; }

// May be called while workers run: each counter is read atomically, but together they are not a
// snapshot of one moment.
Stats UDPRelay::GetStats() const {
  Stats s;
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  for (const auto& w : impl_->workers) {
    const Counters& c = w->c;
    s.FromClients += get(c.fromClients);
    s.ToClients += get(c.toClients);
    s.ToServers += get(c.toServers);
    s.FromServers += get(c.fromServers);
    s.DropMalformed += get(c.dropMalformed);
    s.DropAuth += get(c.dropAuth);
    s.DropReplay += get(c.dropReplay);
    s.DropTicket += get(c.dropTicket);
    s.DropRefused += get(c.dropRefused);
    s.DropLimit += get(c.dropLimit);
    s.Evicted += get(c.evicted);
    s.DropIO += get(c.dropIO);
    s.DropOverflow += get(c.dropOverflow);
  }
  s.Sessions = get(impl_->sessions);
  s.Flows = get(impl_->flows);
  s.Clients = get(impl_->clients);
  return s;
}

}  // namespace vb::relay
