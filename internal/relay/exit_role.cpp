// The exit role: sessions, their keys and replay windows, flows to servers and the answers.
#include "internal/relay/udp_relay_impl.h"
#include "internal/protocol/data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vb::relay {

namespace {

uint64_t flowKey(uint32_t ip, uint16_t port, uint16_t local) {
  return (uint64_t(ip) << 32) | (uint64_t(port) << 16) | local;
}

}  // namespace

void Worker::exitDatagram(const uint8_t* d, size_t n, const sockaddr_in& from, int64_t now,
                          protocol::Bytes& plain) {
  bump(c.fromClients);
  // SECURITY: the clear header only says where to look until the tag has been checked.
  if (n < protocol::Overhead || d[0] != 'V' || d[1] != 'B' || d[2] != 1) {
    bump(c.dropMalformed);
    return;
  }
  protocol::View dg(d, n);
  const uint64_t sid = core::LoadBE64(d + 4);
  std::shared_ptr<Session> sess = relay.findSession(sid);
  if (d[3] == protocol::TypeTicket) {
    ticketDatagram(dg, sid, std::move(sess), from, now);
    return;
  }

  protocol::Codec cur;
  protocol::Header h;
  for (int attempt = 0;; ++attempt) {
    plain.clear();
    if (!sess) {
      // SECURITY: a session is created only by a datagram that opens under the PSK.
      if (!relay.psk) {
        bump(c.dropAuth);
        return;
      }
      auto opened = relay.psk->Open(plain, dg);
      if (!opened) {
        bump(c.dropAuth);
        return;
      }
      auto [s, created] =
          relay.addSession(sid, *relay.psk, Account{}, ntohl(from.sin_addr.s_addr), now);
      if (!s) {
        bump(c.dropLimit);
        return;
      }
      sess = std::move(s);
      if (!created && attempt == 0) continue;  // another worker made it first: use its keys
      if (!created) {
        bump(c.dropAuth);
        return;
      }
      h = *opened;
      cur = *relay.psk;
      break;
    }
    protocol::Codec prev;
    {
      std::lock_guard lk(sess->mu);
      cur = sess->cur;
      prev = sess->prev;
    }
    auto opened = cur.Open(plain, dg);
    if (!opened && prev.Valid()) {
      plain.clear();
      opened = prev.Open(plain, dg);
    }
    if (!opened) {
      bump(c.dropAuth);
      return;
    }
    h = *opened;
    break;
  }

  // SECURITY: a ticket's session ends with the ticket (and its grace): nothing but a newer
  // ticket of its account is taken from then on.
  if (now > sess->endsAt.load(std::memory_order_relaxed)) {
    bump(c.dropTicket);
    return;
  }
  if (!sess->window.Accept(h.Seq)) {
    bump(c.dropReplay);
    // The second copy of a datagram sent over several paths: its path carries the session's
    // data too, though the first copy (over the faster path) won. SECURITY: only while the
    // session has data coming in anyway, so a replayed datagram cannot revive an idle session
    // towards another address.
    if (h.Type == protocol::TypeData) {
      std::lock_guard lk(sess->mu);
      if (sess->hasDataPathLocked(now)) sess->noteDataLocked(packAddr(from), now);
    }
    return;
  }
  sess->addr.store(packAddr(from), std::memory_order_relaxed);
  sess->lastSeen.store(now, std::memory_order_relaxed);

  switch (h.Type) {
    case protocol::TypeData:
      toServer(sess, plain, from, now);
      return;
    case protocol::TypePing: {
      // The pong goes back the way the ping came, so every path measures itself.
      protocol::Bytes& o = out.slot(from);
      cur.Seal(o, {protocol::TypePong, sid, sess->seq.fetch_add(1) + 1}, plain);
      out.commit();
      return;
    }
    default:
      bump(c.dropMalformed);
      return;
  }
}

void Worker::ticketDatagram(protocol::View dg, uint64_t sid, std::shared_ptr<Session> sess,
                            const sockaddr_in& from, int64_t now) {
  const size_t tn = dg.size() - protocol::Overhead;
  const protocol::View shown = dg.subspan(protocol::HeaderSize, tn);
  // SECURITY: only tickets this relay was given or that open under its ticket secrets, and
  // only when their own key verifies the tag.
  protocol::Codec opened;
  const protocol::Codec* key = nullptr;
  std::array<uint8_t, 32> keyBytes{};
  Account acct;
  int64_t endsAt = INT64_MAX;
  if (int idx = relay.findTicket(shown); idx >= 0) {
    const TicketKey& t = relay.cfg.Tickets[size_t(idx)];
    key = &relay.ticketCodecs[size_t(idx)];
    keyBytes = t.Key;
    acct = t.UserID ? Account{Account::User, *t.UserID} : Account{Account::Static, uint64_t(idx)};
  } else if (relay.cfg.TicketSecrets && tn == ticket::SealedSize) {
    auto t = relay.cfg.TicketSecrets->Open(shown, std::chrono::system_clock::now());
    if (t) {
      if (auto c = protocol::NewCodecKey(t->Key)) {
        opened = std::move(*c);
        key = &opened;
        keyBytes = t->Key;
        acct = {Account::User, t->UserID};
        endsAt = relay.ticketEnd(t->Expires, now);
      }
    }
  }
  if (!key || !key->VerifyTicket(dg, tn)) {
    bump(c.dropTicket);
    return;
  }
  const uint64_t seq = core::LoadBE64(dg.data() + 12);
  if (!sess) {
    auto [s, created] =
        relay.addSession(sid, *key, acct, ntohl(from.sin_addr.s_addr), now, keyBytes, seq, endsAt);
    if (!s) {
      bump(c.dropLimit);
      return;
    }
    sess = std::move(s);
  }
  // SECURITY: a ticket of another account never touches the session: not its key, not its
  // replay window, not where its answers go.
  if (!(sess->account == acct)) {
    bump(c.dropTicket);
    return;
  }
  if (!sess->window.Accept(seq)) {
    bump(c.dropReplay);
    return;
  }
  {
    // From here on answers are sealed under the ticket's key; the previous key is still
    // accepted for datagrams already under way. A late older ticket never takes it back.
    std::lock_guard lk(sess->mu);
    if (sess->ticketKey != keyBytes && seq > sess->keySeq) {
      sess->prev = sess->cur;
      sess->cur = *key;
      sess->ticketKey = keyBytes;
      sess->keySeq = seq;
    }
    // A ticket that lasts longer extends the session (the one that opened it changes nothing).
    if (endsAt > sess->endsAt.load(std::memory_order_relaxed))
      sess->endsAt.store(endsAt, std::memory_order_relaxed);
  }
  sess->addr.store(packAddr(from), std::memory_order_relaxed);
  sess->lastSeen.store(now, std::memory_order_relaxed);
}

void Session::noteDataLocked(uint64_t a, int64_t now) {
  ReplyPath* slot = &replyPaths[0];
  for (auto& rp : replyPaths) {
    if (rp.addr == a) {
      rp.seen = now;
      return;
    }
    // Otherwise the stalest entry (an empty one has seen 0) makes room.
    if (rp.seen < slot->seen) slot = &rp;
  }
  *slot = {a, now};
}

bool Session::hasDataPathLocked(int64_t now) const {
  for (const auto& rp : replyPaths) {
    if (rp.addr != 0 && now - rp.seen <= kReplyPathNs) return true;
  }
  return false;
}

int Session::replyTargetsLocked(int64_t now, std::array<sockaddr_in, kMaxReplyPaths>& out) const {
  int n = 0;
  for (const auto& rp : replyPaths) {
    if (rp.addr != 0 && now - rp.seen <= kReplyPathNs) out[n++] = unpackAddr(rp.addr);
  }
  // Only pings or tickets lately (or no data yet): the latest address is the client's best
  // guess of where it listens.
  if (n == 0) out[n++] = unpackAddr(addr.load(std::memory_order_relaxed));
  return n;
}

void Worker::toServer(const std::shared_ptr<Session>& sess, const protocol::Bytes& plain,
                      const sockaddr_in& from, int64_t now) {
  auto data = protocol::ParseData(plain);
  if (!data) {
    bump(c.dropMalformed);
    return;
  }
  const net::AddrPort& remote = data->Flow.Remote;
  // SECURITY: an exit must not become a door into its own network (or the host itself).
  if ((!relay.cfg.AllowPrivate && !protocol::Routable(remote.addr)) || remote.port == 0) {
    bump(c.dropRefused);
    return;
  }
  const uint64_t key = flowKey(remote.addr.V4(), remote.port, data->Flow.LocalPort);
  // Few sockets left: make room before a new flow needs one (not under the session's lock:
  // eviction takes other sessions' locks). A scan covers many flows; at most one per 10 ms.
  if (size_t open = relay.flows.load(std::memory_order_relaxed);
      open >= relay.evictAt() && now - lastEvict >= 10'000'000) {
    lastEvict = now;
    evictIdleFlows(now, std::max<size_t>(open - relay.evictAt() + 1, relay.maxFlows / 32));
  }
  std::shared_ptr<Flow> f;
  {
    std::lock_guard lk(sess->mu);
    sess->noteDataLocked(packAddr(from), now);
    if (auto it = sess->flows.find(key); it != sess->flows.end()) {
      f = it->second;
    } else {
      f = openFlowLocked(sess, key, remote, data->Flow.LocalPort, now);
      if (!f) return;
    }
  }
  f->lastClient.store(now, std::memory_order_relaxed);
  // Consecutive datagrams of one flow (the usual case for a game) leave in one system call.
  if (toFlow.flow && toFlow.flow != f) flushToFlow();
  const int i = toFlow.n++;
  toFlow.iov[i] = {const_cast<uint8_t*>(data->Payload.data()), data->Payload.size()};
  toFlow.msgs[i].msg_hdr = {};
  toFlow.msgs[i].msg_hdr.msg_iov = &toFlow.iov[i];
  toFlow.msgs[i].msg_hdr.msg_iovlen = 1;
  toFlow.flow = std::move(f);
}

void Worker::flushToFlow() {
  if (toFlow.n == 0) return;
  const int fd = toFlow.flow->sock.Fd();
  int off = 0;
  while (off < toFlow.n) {
    int r =
        sendmmsg(fd, toFlow.msgs.data() + off, static_cast<unsigned>(toFlow.n - off), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      // EAGAIN (a full buffer) or an error left by an ICMP message for an earlier datagram:
      // that datagram is lost, the rest still go.
      bump(c.dropIO);
      ++off;
      continue;
    }
    bump(c.toServers, static_cast<uint64_t>(r));
    off += r;
  }
  toFlow.n = 0;
  toFlow.flow.reset();
}

std::shared_ptr<Flow> Worker::openFlowLocked(const std::shared_ptr<Session>& sess, uint64_t key,
                                             const net::AddrPort& remote, uint16_t localPort,
                                             int64_t now) {
  // SECURITY: every flow is a socket; one client cannot take all the descriptors, nor one
  // account or one address more than its share of them.
  if (sess->flows.size() >= relay.cfg.MaxFlowsPerSession ||
      relay.flows.load(std::memory_order_relaxed) >= relay.maxFlows) {
    bump(c.dropLimit);
    return nullptr;
  }
  if (!takeOne(sess->accountUse->flows, relay.acctFlows)) {
    bump(c.dropLimit);
    return nullptr;
  }
  if (!takeOne(sess->addrUse->flows, relay.addrFlows)) {
    sess->accountUse->flows.fetch_sub(1, std::memory_order_relaxed);
    bump(c.dropLimit);
    return nullptr;
  }
  auto giveBack = [&] {
    sess->accountUse->flows.fetch_sub(1, std::memory_order_relaxed);
    sess->addrUse->flows.fetch_sub(1, std::memory_order_relaxed);
  };
  auto sock = net::udp::Socket::Dial(remote, std::nullopt);
  if (!sock) {
    giveBack();
    bump(c.dropIO);
    warnIO("релей: не удалось открыть сокет потока", sock.error());
    return nullptr;
  }
  auto f = std::make_shared<Flow>();
  f->key = key;
  f->remoteIP = remote.addr.V4();
  f->remotePort = remote.port;
  f->localPort = localPort;
  f->sock = std::move(*sock);
  f->sock.SetNonBlocking();
  f->sock.SetBuffers(kFlowBuffer);
  reportOverflow(f->sock.Fd());
  f->session = sess;
  f->lastClient.store(now, std::memory_order_relaxed);
  if (!watch(f->sock.Fd(), f.get())) {
    giveBack();
    bump(c.dropIO);
    warnIO("релей: epoll_ctl", core::Error::New(std::strerror(errno)));
    return nullptr;
  }
  sess->flows.emplace(key, f);
  flows.push_back(f);
  relay.flows.fetch_add(1, std::memory_order_relaxed);
  return f;
}

void Worker::onFlow(Flow& f, int64_t now) {
  Session& s = *f.session;
  std::array<sockaddr_in, kMaxReplyPaths> targets;
  for (int round = 0; round < kRoundsPerEvent; ++round) {
    in.arm();
    int k = recvmmsg(f.sock.Fd(), in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (k < 0) {
      // An ICMP error for an earlier datagram is reported once; the next read goes on.
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return;
    }
    if (k == 0) return;
    if (uint64_t lost = in.overflow(k, f.drops)) bump(c.dropOverflow, lost);
    protocol::Codec cur;
    int nt = 0;
    {
      std::lock_guard lk(s.mu);
      cur = s.cur;
      nt = s.replyTargetsLocked(now, targets);
    }
    for (int i = 0; i < k; ++i) {
      bump(c.fromServers);
      const auto& m = in.msgs[i];
      size_t len = m.msg_len;
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) ||
          len + kHeadroom + protocol::Overhead > kMaxDatagram) {
        bump(c.dropLimit);  // too large to carry sealed in one datagram
        continue;
      }
      // The flow prefix goes into the headroom in front of the payload: no copy.
      uint8_t* p = in.data(i) - kHeadroom;
      core::StoreBE32(p, f.remoteIP);
      core::StoreBE16(p + 4, f.remotePort);
      core::StoreBE16(p + 6, f.localPort);
      if (out.room() < nt) flushOut();
      // Sealed once, with one sequence number: the client keeps whichever copy comes first
      // and its replay window drops the others.
      protocol::Bytes& o = out.slot(targets[0]);
      cur.Seal(o, {protocol::TypeData, s.id, s.seq.fetch_add(1) + 1},
               protocol::View(p, len + kHeadroom));
      out.commit();
      for (int t = 1; t < nt; ++t) out.repeat(targets[t]);
      if (out.n == kBatch) flushOut();
    }
    if (k < kBatch) return;
  }
}

void Worker::closeFlow(size_t i) {
  Flow& f = *flows[i];
  {
    std::lock_guard lk(f.session->mu);
    auto it = f.session->flows.find(f.key);
    if (it != f.session->flows.end() && it->second.get() == &f) f.session->flows.erase(it);
  }
  unwatch(f.sock.Fd());
  f.session->accountUse->flows.fetch_sub(1, std::memory_order_relaxed);
  f.session->addrUse->flows.fetch_sub(1, std::memory_order_relaxed);
  f.session.reset();
  relay.flows.fetch_sub(1, std::memory_order_relaxed);
  // The descriptor closes with the last reference (another worker may be mid-send on it, and
  // an event of this round may still name it).
  retiredFlows.push_back(std::move(flows[i]));
  flows[i] = std::move(flows.back());
  flows.pop_back();
}

size_t Worker::evictIdleFlows(int64_t now, size_t want) {
  const int64_t minIdle = relay.cfg.FlowEvictIdle.count();
  std::vector<std::pair<int64_t, Flow*>> idle;
  for (const auto& f : flows) {
    int64_t last = f->lastClient.load(std::memory_order_relaxed);
    if (now - last >= minIdle) idle.emplace_back(last, f.get());
  }
  want = std::min(want, idle.size());
  if (want == 0) return 0;
  std::nth_element(idle.begin(), idle.begin() + ptrdiff_t(want - 1), idle.end());
  idle.resize(want);
  std::sort(idle.begin(), idle.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // One pass over the flows closes the chosen ones (closeFlow moves the last into place).
  size_t closed = 0;
  for (size_t i = 0; i < flows.size() && closed < want;) {
    Flow* f = flows[i].get();
    if (std::binary_search(idle.begin(), idle.end(), std::pair<int64_t, Flow*>{0, f},
                           [](const auto& a, const auto& b) { return a.second < b.second; })) {
      closeFlow(i);
      ++closed;
    } else {
      ++i;
    }
  }
  bump(c.evicted, closed);
  return closed;
}

void Worker::sweepExit(int64_t now) {
  const int64_t flowIdle = relay.cfg.FlowIdle.count();
  for (size_t i = 0; i < flows.size();) {
    if (now - flows[i]->lastClient.load(std::memory_order_relaxed) > flowIdle) {
      closeFlow(i);
    } else {
      ++i;
    }
  }
  // Close to the cap: the flows idle longest make room before new ones are refused.
  if (size_t open = relay.flows.load(std::memory_order_relaxed); open >= relay.evictAt()) {
    evictIdleFlows(now, std::max<size_t>(open - relay.evictAt() + 1, relay.maxFlows / 32));
  }

  if (index == 0) {
    relay.accountUse.Prune();
    relay.addrUse.Prune();
  }

  // Each worker looks after its share of the session shards.
  const int64_t sessIdle = relay.cfg.SessionIdle.count();
  const size_t nw = relay.workers.size();
  for (size_t si = size_t(index); si < UDPRelay::Impl::kShards; si += nw) {
    auto& shard = relay.shards[si];
    std::lock_guard lk(shard.mu);
    for (auto it = shard.m.begin(); it != shard.m.end();) {
      Session& s = *it->second;
      bool idle = now - s.lastSeen.load(std::memory_order_relaxed) > sessIdle;
      bool noFlows;
      {
        std::lock_guard sl(s.mu);
        noFlows = s.flows.empty();
      }
      if (idle && noFlows) {
        relay.cfg.Log.Debug("сессия истекла", {{"session", fmt::format("{:016x}", s.id)}});
        relay.releaseSession(s);
        it = shard.m.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace vb::relay
