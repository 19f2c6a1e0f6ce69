// The forwarder role: each client address gets a socket of its own towards the exit, so the
// exit sees one stable address per client path and answers find their way back.
#include "internal/relay/udp_relay_impl.h"

#include <cerrno>
#include <cstring>

namespace vb::relay {

namespace {

// SECURITY: the forwarder holds no key and cannot check tags, but it carries only datagrams
// that look like ours, so it is no open relay for arbitrary UDP.
bool looksSealed(const uint8_t* d, size_t n) {
  return n >= protocol::Overhead && d[0] == 'V' && d[1] == 'B' && d[2] == 1;
}

}  // namespace

void Worker::forwardDatagram(const uint8_t* d, size_t n, const sockaddr_in& from, int64_t now) {
  bump(c.fromClients);
  if (!looksSealed(d, n)) {
    bump(c.dropMalformed);
    return;
  }
  // The kernel keeps each client address on one worker's socket, so this map needs no lock.
  const uint64_t key = packAddr(from);
  Upstream* u;
  if (auto it = clients.find(key); it != clients.end()) {
    u = it->second.get();
  } else {
    // SECURITY: addresses are cheap to forge and each one costs a socket, so they are capped;
    // at the cap the address heard from least recently makes room. A flood of forged sources
    // then only churns its own entries: a real client, heard from at every ping, is not the
    // stalest, and one that was pushed out gets a new socket with its next datagram.
    if (relay.clients.load(std::memory_order_relaxed) >= relay.cfg.MaxClients) {
      if (recentClients.empty()) {
        bump(c.dropLimit);
        return;
      }
      dropClient(clients.find(recentClients.front()->key));
    }
    auto sock = net::udp::Socket::Dial(*relay.cfg.ForwardTo, std::nullopt);
    if (!sock) {
      bump(c.dropIO);
      warnIO("релей: не удалось открыть сокет к выходу", sock.error());
      return;
    }
    auto up = std::make_unique<Upstream>();
    up->key = key;
    up->client = from;
    up->sock = std::move(*sock);
    up->sock.SetNonBlocking();
    up->sock.SetBuffers(kFlowBuffer);
    reportOverflow(up->sock.Fd());
    if (!watch(up->sock.Fd(), up.get())) {
      bump(c.dropIO);
      warnIO("релей: epoll_ctl", core::Error::New(std::strerror(errno)));
      return;
    }
    u = up.get();
    u->recent = recentClients.insert(recentClients.end(), u);
    clients.emplace(key, std::move(up));
    relay.clients.fetch_add(1, std::memory_order_relaxed);
  }
  u->lastSeen = now;
  recentClients.splice(recentClients.end(), recentClients, u->recent);
  if (u->sock.Send({d, n}) == 0) {
    bump(c.toServers);
  } else {
    bump(c.dropIO);
  }
}

void Worker::onUpstream(Upstream& u) {
  for (int round = 0; round < kRoundsPerEvent; ++round) {
    in.arm();
    int k = recvmmsg(u.sock.Fd(), in.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (k < 0) {
      if (errno == ECONNREFUSED || errno == EINTR) continue;
      return;
    }
    if (k == 0) return;
    if (uint64_t lost = in.overflow(k, u.drops)) bump(c.dropOverflow, lost);
    for (int i = 0; i < k; ++i) {
      bump(c.fromServers);
      const auto& m = in.msgs[i];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) || !looksSealed(in.data(i), m.msg_len)) {
        bump(c.dropMalformed);
        continue;
      }
      protocol::Bytes& o = out.slot(u.client);
      o.insert(o.end(), in.data(i), in.data(i) + m.msg_len);
      out.commit();
      if (out.n == kBatch) flushOut();
    }
    if (k < kBatch) return;
  }
}

void Worker::dropClient(std::unordered_map<uint64_t, std::unique_ptr<Upstream>>::iterator it) {
  unwatch(it->second->sock.Fd());
  recentClients.erase(it->second->recent);
  retiredClients.push_back(std::move(it->second));
  clients.erase(it);
  relay.clients.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::sweepForwarder(int64_t now) {
  const int64_t idle = relay.cfg.ClientIdle.count();
  for (auto it = clients.begin(); it != clients.end();) {
    if (now - it->second->lastSeen > idle) {
      dropClient(it++);
    } else {
      ++it;
    }
  }
}

}  // namespace vb::relay
