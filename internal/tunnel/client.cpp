#include "internal/tunnel/client.h"

#include "internal/core/rand.h"
#include "internal/tunnel/path.h"

#include <cerrno>

namespace vb::tunnel {

const core::Error ErrPathCount = core::Error::New("нужно от 1 до 255 путей");

namespace {

constexpr int kMaxPaths = 255;  // the path index of a ping is one byte
constexpr auto kTicketEvery = std::chrono::seconds(10);
// Live paths this much slower than the fastest still get every datagram in "duplicate" mode.
constexpr int64_t kDuplicateSpreadNs = 40'000'000;
constexpr size_t kMaxDatagram = 65535;
// Socket buffers of each path: room for about a second of heavy game traffic, so replies wait
// while a receive thread is briefly off the CPU instead of being dropped by the kernel.
constexpr int kPathBuffer = 1 << 20;

core::Result<std::unique_ptr<path>> dialPath(const PathConfig& pc, uint32_t mark) {
  auto remote = net::udp::Resolve4(pc.Addr);
  if (!remote) return core::Fail(remote.error());
  auto p = std::make_unique<path>();
  if (!pc.Bind.empty()) {
    auto b = net::Addr::Parse(pc.Bind);
    if (!b) {
      return core::Fail(core::Errorf(
          "bind: {}",
          core::Error::New(fmt::format("ParseAddr({}): не IP-адрес", core::quote(pc.Bind)))));
    }
    p->bind = b->Unmap();
    // Paths are IPv4 (datagrams and streams alike): an IPv6 source cannot send to them, and
    // quietly sending from the system's choice would break the path's streams later.
    if (!p->bind->Is4()) {
      return core::Fail(core::Errorf(
          "bind: {}", core::Error::New(fmt::format("{}: не IPv4-адрес", core::quote(pc.Bind)))));
    }
  }
  auto conn = net::udp::Socket::Dial(*remote, p->bind);
  if (!conn) return core::Fail(conn.error());
  p->conn = std::move(*conn);
  if (mark != 0) {
    if (int e = p->conn.SetMark(mark)) return core::Fail(net::udp::SysError("SO_MARK", *remote, e));
  }
  p->conn.SetBuffers(kPathBuffer);
  p->remote = *remote;
  p->name = pc.Name.empty() ? pc.Addr : pc.Name;
  return p;
}

// The next tick of a periodic timer that fired at or after `due`; ticks missed while the
// thread was busy are dropped rather than fired in a burst.
core::TimePoint nextTick(core::TimePoint due, core::Duration every, core::TimePoint now) {
  due += every;
  if (due <= now) due = now + every;
  return due;
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {}

core::Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.PingInterval <= std::chrono::nanoseconds(0)) cfg.PingInterval = std::chrono::seconds(1);
  if (cfg.DeadAfter <= std::chrono::nanoseconds(0)) cfg.DeadAfter = std::chrono::seconds(3);
  if (!cfg.Logger) cfg.Logger = core::Logger();
  if (cfg.Paths.empty() || cfg.Paths.size() > kMaxPaths) return core::Fail(ErrPathCount);
  auto codec = cfg.Credentials.Codec();
  if (!codec) return core::Fail(codec.error());

  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  c->best_ = c->cfg_.Mode == ModeBest;
  c->interval_ = c->cfg_.PingInterval.count();
  c->clock_ = c->cfg_.Clock ? c->cfg_.Clock : &core::SystemClock();
  c->session_ = core::RandU64();
  c->start_ = c->clock_->Now();
  c->codecs_.push_back(std::make_unique<protocol::Codec>(std::move(*codec)));
  c->cur_.store(c->codecs_.back().get());
  c->cred_ = c->cfg_.Credentials;
  auto [life, cancel] = core::Context::WithCancel(core::Context::Background());
  c->life_ = life;
  c->lifeCancel_ = cancel;

  // On failure the paths opened so far are closed with the half-built client.
  for (const auto& pc : c->cfg_.Paths) {
    auto p = dialPath(pc, c->cfg_.Mark);
    if (!p) return core::Fail(core::Errorf("путь {}: {}", core::quote(pc.Name), p.error()));
    c->paths_.push_back(std::move(*p));
  }
  return c;
}

Client::~Client() {
  Close();
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  // paths_ (and their descriptors) go after this, with no thread left to use them.
}

int64_t Client::mono() const { return (clock_->Now() - start_).count() + 1; }

bool Client::alive(const path& p, int64_t now) const {
  int64_t lp = p.lastPong.load(std::memory_order_relaxed);
  return lp != 0 && now - lp < 3 * interval_;
}

size_t Client::pickPaths(int64_t now, std::span<uint8_t, 255> out) const {
  uint8_t live[kMaxPaths];
  int64_t rtts[kMaxPaths];
  size_t nlive = 0;
  int64_t best = 0;
  uint8_t bestIdx = 0;
  for (size_t i = 0; i < paths_.size(); ++i) {
    const path& p = *paths_[i];
    if (!alive(p, now)) continue;
    int64_t r = p.rtt.load(std::memory_order_relaxed);
    if (nlive == 0 || r < best) {  // strict: on equal RTT the earlier path wins
      best = r;
      bestIdx = static_cast<uint8_t>(i);
    }
    live[nlive] = static_cast<uint8_t>(i);
    rtts[nlive] = r;
    ++nlive;
  }
  if (nlive == 0) {
    for (size_t i = 0; i < paths_.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return paths_.size();
  }
  if (best_) {
    out[0] = bestIdx;
    return 1;
  }
  size_t n = 0;
  for (size_t k = 0; k < nlive; ++k) {
    if (rtts[k] <= best + kDuplicateSpreadNs) out[n++] = live[k];
  }
  return n;
}

core::Error Client::Send(const protocol::Flow& f, protocol::View payload) {
  // Per-thread buffers: the capturer's threads call Send concurrently, and a buffer that only
  // grows means no allocation once the thread has seen its largest datagram.
  thread_local protocol::Bytes plain = [] {
    protocol::Bytes b;
    b.reserve(kMaxDatagram);
    return b;
  }();
  thread_local protocol::Bytes sealed = [] {
    protocol::Bytes b;
    b.reserve(kMaxDatagram + protocol::Overhead);
    return b;
  }();

  plain.clear();
  protocol::AppendData(plain, f, payload);
  sealed.clear();
  {
    codecReader r(*this);
    r.cur()->Seal(sealed, {protocol::TypeData, session_, nextSeq()}, plain);
  }
  uint8_t chosen[kMaxPaths];
  size_t n = pickPaths(mono(), chosen);
  int firstErr = 0;
  size_t firstIdx = 0;
  bool sent = false;
  for (size_t k = 0; k < n; ++k) {
    const path& p = *paths_[chosen[k]];
    int e = p.conn.Send(sealed);
    if (e == 0) {
      sent = true;
    } else if (firstErr == 0) {
      firstErr = e;
      firstIdx = chosen[k];
    }
  }
  if (sent) {
    txPackets_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  return net::udp::SysError("write", paths_[firstIdx]->remote, firstErr);
}

core::Error Client::SetCredentials(const protocol::Credentials& c) {
  auto codec = c.Codec();
  if (!codec) return codec.error();
  {
    std::lock_guard lk(credMu);
    cred_ = c;
    codecs_.push_back(std::make_unique<protocol::Codec>(std::move(*codec)));
    prev_.store(cur_.load());
    cur_.store(codecs_.back().get());
    reclaimCodecsLocked();
  }
  sendTicket();
  return {};
}

void Client::reclaimCodecsLocked() {
  if (codecs_.size() <= 2) return;
  // A reader that loaded a retired pointer entered before the swap; once the count is seen at
  // zero after the swap, every such reader has left.
  if (codecReaders_.load() != 0) return;
  const protocol::Codec* cur = cur_.load();
  const protocol::Codec* prev = prev_.load();
  std::erase_if(codecs_, [&](const auto& c) { return c.get() != cur && c.get() != prev; });
}

protocol::Credentials Client::credentials() const {
  std::lock_guard lk(credMu);
  return cred_;
}

void Client::sendTicket() {
  protocol::Credentials cred = credentials();
  if (!cred.HasTicket()) return;
  protocol::Bytes buf;
  buf.reserve(cred.Ticket.size() + protocol::Overhead);
  for (auto& p : paths_) {
    buf.clear();
    {
      codecReader r(*this);
      r.cur()->SealTicket(buf, {protocol::TypeTicket, session_, nextSeq()}, cred.Ticket);
    }
    (void)p->conn.Send(buf);  // a lost ticket is sent again within 10 s
  }
}

void Client::Close() {
  if (closed_.exchange(true)) return;
  // Shutdown, not close: receive threads blocked in recv wake up and leave; the descriptors
  // are closed by the destructor once those threads are joined.
  for (auto& p : paths_) p->conn.Shutdown();
  if (lifeCancel_) lifeCancel_();
}

core::Error Client::Run(const core::Context& ctx) {
  if (ran_.exchange(true)) return core::Error::New("tunnel: Run уже вызван");
  auto stop = ctx.AfterFunc([this] { Close(); });
  if (!closed_.load()) {
    for (size_t i = 0; i < paths_.size(); ++i) {
      readers_.emplace_back([this, i] { readLoop(i); });
    }
    protocol::Bytes buf;
    buf.reserve(64);
    const core::Duration every(interval_);
    core::TimePoint t0 = clock_->Now();
    core::TimePoint nextPing = t0 + every;
    core::TimePoint nextTicket = t0 + kTicketEvery;
    {
      // A recovery needs its pongs no further apart than one and a half ping intervals: an exit
      // that answers only every other ping or less is not trusted again.
      std::lock_guard lk(watchMu);
      watch_.emplace(
          StrandWatch::Config{cfg_.DeadAfter, std::chrono::seconds(2), cfg_.PingInterval * 3 / 2},
          mono());
    }
    sendTicket();
    pingAll(buf);
    core::TimePoint nextStrand = t0 + cfg_.DeadAfter;
    while (clock_->SleepUntil(life_, std::min({nextPing, nextTicket, nextStrand}))) {
      core::TimePoint now = clock_->Now();
      if (int64_t at = checkStrand()) {
        nextStrand = std::max(start_ + core::Duration(at - 1), now + std::chrono::milliseconds(1));
      } else {
        nextStrand = core::TimePoint::max();
      }
      if (now >= nextTicket) {
        sendTicket();
        nextTicket = nextTick(nextTicket, kTicketEvery, now);
      }
      if (now >= nextPing) {
        pingAll(buf);
        nextPing = nextTick(nextPing, every, now);
      }
      std::lock_guard lk(credMu);
      reclaimCodecsLocked();
    }
  }
  Close();
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  stop.Stop();
  return {};
}

void Client::readLoop(size_t i) {
  path& p = *paths_[i];
  // Both buffers are allocated once per path and reused for every datagram.
  protocol::Bytes buf(kMaxDatagram);
  protocol::Bytes plain;
  plain.reserve(kMaxDatagram);
  for (;;) {
    ssize_t n = p.conn.Recv(buf);
    if (p.conn.Closed()) return;
    if (n < 0) {
      // ECONNREFUSED comes from an ICMP error for an earlier write and says nothing about the
      // next read; anything else unexpected gets a short, cancellable pause so it cannot spin.
      if (-n != ECONNREFUSED && -n != EINTR) life_.Wait(std::chrono::milliseconds(1));
      continue;
    }
    handleDatagram(protocol::View(buf.data(), static_cast<size_t>(n)), plain);
  }
}

void Client::handleDatagram(protocol::View d, protocol::Bytes& plain) {
  protocol::Header h;
  {
    codecReader r(*this);
    plain.clear();
    auto opened = r.cur()->Open(plain, d);
    if (!opened) {
      const protocol::Codec* prev = r.prev();
      if (!prev) return;
      plain.clear();
      opened = prev->Open(plain, d);
      if (!opened) return;
    }
    h = *opened;
  }
  // The session check comes before the window so that a foreign datagram consumes no number.
  if (h.Session != session_) return;
  if (!window_.Accept(h.Seq)) {
    replays_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (h.Type) {
    case protocol::TypeData: {
      auto data = protocol::ParseData(plain);
      if (!data) return;
      rxPackets_.fetch_add(1, std::memory_order_relaxed);
      noteAnswer(true);
      if (cfg_.OnData) cfg_.OnData(data->Flow, data->Payload);
      return;
    }
    case protocol::TypePong:
      handlePong(plain);
      return;
    default:
      return;
  }
}

std::pair<uint64_t, uint64_t> Client::Counters() const {
  return {txPackets_.load(std::memory_order_relaxed), rxPackets_.load(std::memory_order_relaxed)};
}

std::vector<net::AddrPort> Client::RemoteAddrs() const {
  std::vector<net::AddrPort> out;
  out.reserve(paths_.size());
  for (const auto& p : paths_) out.push_back(p->remote);
  return out;
}

}  // namespace vb::tunnel
