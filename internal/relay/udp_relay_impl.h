// Inside the UDP relay: workers, sessions, flows and forwarder clients. Shared by
// udp_relay.cpp (sockets, the event loop, batching), exit_role.cpp and forwarder_role.cpp.
//
// Ownership and lifetimes:
//   - a Worker owns its epoll set, its listening socket, its batches and the flows and
//     forwarder clients it opened; only that worker's thread touches them, so an epoll event
//     never refers to a freed object (expiry runs between event rounds on the same thread, and
//     what is evicted during a round is freed only after it);
//   - a Session is shared (shared_ptr) by its shard and by its flows; a Flow is shared by its
//     worker's list and its session's map. Other workers copy the shared_ptr under the
//     session's mutex before they send on a flow, so a descriptor is closed only when nobody
//     holds it.
#pragma once

#include "internal/relay/udp_relay.h"
#include "internal/core/bytes.h"
#include "internal/protocol/window.h"
#include "internal/net/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vb::relay {

// One datagram buffer: the largest UDP payload plus room to spare.
inline constexpr size_t kBufSize = 65536;
// The largest datagram IPv4 can carry; a sealed answer must fit in it.
inline constexpr size_t kMaxDatagram = 65507;
// Datagrams moved per recvmmsg/sendmmsg call: enough to cut the system calls per datagram by
// an order of magnitude under load, small enough that one busy socket cannot starve the rest.
inline constexpr int kBatch = 16;
// Socket buffers of the listening sockets, and of each flow and forwarder socket: big enough to
// ride out a burst while the worker is busy elsewhere (they are limits, not allocations).
inline constexpr int kSocketBuffer = 4 << 20;
inline constexpr int kFlowBuffer = 1 << 20;
// Batches read from one socket per event before the worker looks at the others.
inline constexpr int kRoundsPerEvent = 4;
// A client address that carried a session's data within this long gets every answer of the
// session: a client sending each datagram over several paths ("duplicate") is then covered on
// the way back too. Two seconds outlast a path's pause between game datagrams by far, and
// drop a path that stopped carrying data (the client moved to another) soon enough that the
// copies sent to it do not cost much.
inline constexpr int64_t kReplyPathNs = 2'000'000'000;
// The most client addresses one answer is sent to; a client uses more paths at once only if
// their round trips are within 40 ms of each other, and eight such paths are already plenty.
inline constexpr int kMaxReplyPaths = 8;

// A client address in one word: valid bit, IPv4 address, port.
inline uint64_t packAddr(const sockaddr_in& a) {
  return (uint64_t(1) << 48) | (uint64_t(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}
inline sockaddr_in unpackAddr(uint64_t v) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(static_cast<uint32_t>(v >> 16));
  a.sin_port = htons(static_cast<uint16_t>(v));
  return a;
}
inline net::AddrPort toAddrPort(const sockaddr_in& a) {
  return {net::Addr::From4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

// Per-worker counters, on their own cache lines so workers never share one.
struct alignas(64) Counters {
  std::atomic<uint64_t> fromClients{0}, toClients{0}, toServers{0}, fromServers{0};
  std::atomic<uint64_t> dropMalformed{0}, dropAuth{0}, dropReplay{0}, dropTicket{0};
  std::atomic<uint64_t> dropRefused{0}, dropLimit{0}, dropIO{0}, evicted{0};
  std::atomic<uint64_t> dropOverflow{0};
};
inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  // Only the owning worker writes; a load and a store are enough and cost no locked operation.
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

enum class Kind : uint8_t { Listen, Wake, Flow, Upstream };
struct Pollable {
  explicit Pollable(Kind k) : kind(k) {}
  Kind kind;
};

struct Session;

// One destination of one session: (local port, remote) over a socket connected to remote.
struct Flow : Pollable {
  Flow() : Pollable(Kind::Flow) {}
  uint64_t key = 0;
  uint32_t remoteIP = 0;  // host order
  uint16_t remotePort = 0;
  uint16_t localPort = 0;
  net::udp::Socket sock;
  std::shared_ptr<Session> session;
  std::atomic<int64_t> lastClient{0};  // mono time of the last datagram from the client
  uint32_t drops = 0;                  // the socket's overflow count as last reported
};

// Whose traffic a session carries: the PSK's users (one account), a static ticket without a
// named user (an account of its own, by index), or a user id from a ticket.
struct Account {
  enum Kind : uint8_t { PSK, Static, User } kind = PSK;
  uint64_t id = 0;
  bool operator==(const Account&) const = default;
};
struct AccountHash {
  size_t operator()(const Account& a) const {
    return std::hash<uint64_t>()(a.id * 0x9E3779B97F4A7C15ull + a.kind);
  }
};

// What one account or one client IP address holds now.
struct Usage {
  std::atomic<size_t> sessions{0}, flows{0};
};

// Takes one unit of `n` unless that would pass `cap`.
inline bool takeOne(std::atomic<size_t>& n, size_t cap) {
  if (n.fetch_add(1, std::memory_order_relaxed) >= cap) {
    n.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

// The Usage of each account or address that holds a session. Entries nobody holds any more are
// pruned by the sweep.
template <class Key, class Hash = std::hash<Key>>
class UsageTable {
 public:
  std::shared_ptr<Usage> Get(const Key& k) {
    std::lock_guard lk(mu_);
    auto& u = m_[k];
    if (!u) u = std::make_shared<Usage>();
    return u;
  }
  void Prune() {
    std::lock_guard lk(mu_);
    std::erase_if(m_, [](const auto& kv) { return kv.second.use_count() == 1; });
  }

 private:
  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<Usage>, Hash> m_;  // guarded by mu_
};

struct Session {
  uint64_t id = 0;
  std::mutex mu;
  protocol::Codec cur;   // guarded by mu: answers are sealed under it
  protocol::Codec prev;  // guarded by mu: still accepted after a key change
  // The account that opened the session, fixed for its life: only a ticket of the same
  // account may renew its key, so knowing a session id is not enough to take it over.
  Account account;
  // What the session's account and the client address that opened it hold; fixed for its life.
  std::shared_ptr<Usage> accountUse, addrUse;
  std::array<uint8_t, 32> ticketKey{};  // guarded by mu: the key of the ticket in force
  uint64_t keySeq = 0;                  // guarded by mu: sequence number that set that key
  std::unordered_map<uint64_t, std::shared_ptr<Flow>> flows;  // guarded by mu
  protocol::Window window;
  std::atomic<uint64_t> seq{0};      // the relay's own numbers for this session, from 1
  std::atomic<uint64_t> addr{0};     // packAddr of the client's latest address
  std::atomic<int64_t> lastSeen{0};  // mono time of the last authenticated datagram
  // Mono time after which the session's datagrams are refused until a ticket of its account
  // that lasts longer arrives: the expiry of its ticket plus Config::TicketGrace (none for the
  // PSK and static tickets).
  std::atomic<int64_t> endsAt{INT64_MAX};
  // Client addresses that carried data, with the mono time they last did (guarded by mu).
  // Pings and tickets do not count: a path the client only probes gets no answers.
  struct ReplyPath {
    uint64_t addr = 0;
    int64_t seen = 0;
  };
  std::array<ReplyPath, kMaxReplyPaths> replyPaths{};

  // Records that `addr` carried data at `now`.
  void noteDataLocked(uint64_t addr, int64_t now);
  bool hasDataPathLocked(int64_t now) const;
  // The addresses that get an answer at `now`: those that carried data lately, or else the
  // latest address of any kind. Returns how many were written to out.
  int replyTargetsLocked(int64_t now, std::array<sockaddr_in, kMaxReplyPaths>& out) const;
};

// Forwarder: one client address and the socket that speaks for it to the exit.
struct Upstream : Pollable {
  Upstream() : Pollable(Kind::Upstream) {}
  uint64_t key = 0;
  sockaddr_in client{};
  net::udp::Socket sock;
  int64_t lastSeen = 0;
  std::list<Upstream*>::iterator recent;  // its place in the worker's recency list
  uint32_t drops = 0;                     // the socket's overflow count as last reported
};

// recvmmsg buffers. The first kHeadroom bytes of each slot stay free, so an answer from a
// server gets its flow prefix written in front of it without a copy.
inline constexpr size_t kHeadroom = 8;
struct InBatch {
  InBatch();
  uint8_t* data(int i) { return storage.data() + size_t(i) * kBufSize + kHeadroom; }
  // Resets what recvmmsg overwrites: the lengths of the source address and the control data.
  void arm();
  // How many datagrams the kernel dropped on this socket (its receive queue was full) since
  // `last`, as told by the socket's overflow count on the batch's datagrams (SO_RXQ_OVFL); the
  // count rides on the next datagram queued after a drop, so drops show with the next arrival.
  uint64_t overflow(int k, uint32_t& last) const;
  std::vector<uint8_t> storage;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  struct alignas(cmsghdr) Control {
    uint8_t b[CMSG_SPACE(sizeof(uint32_t))];
  };
  std::array<Control, kBatch> control{};
};

// Asks the kernel to report the socket's overflow count with each datagram (see InBatch).
void reportOverflow(int fd);

// Datagrams to clients, sent with one sendmmsg from the worker's listening socket.
struct OutBatch {
  OutBatch();
  // The next slot's buffer (emptied), addressed to `to`; commit() makes it part of the batch.
  protocol::Bytes& slot(const sockaddr_in& to);
  void commit();
  // One more datagram with the bytes of the last committed one, addressed to `to`: an answer
  // sealed once goes to several client addresses in the same sendmmsg.
  void repeat(const sockaddr_in& to);
  int room() const { return kBatch - n; }
  // Sends what is queued; returns (sent, failed).
  std::pair<uint64_t, uint64_t> flush();
  int fd = -1;
  int n = 0;
  std::array<protocol::Bytes, kBatch> bufs;
  std::array<int, kBatch> src{};  // the buffer each queued datagram sends
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> to{};
};

// Client datagrams of one batch bound for the same flow, sent with one sendmmsg.
struct FlowBatch {
  std::shared_ptr<Flow> flow;
  int n = 0;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
};

struct Worker {
  Worker(UDPRelay::Impl& r, int i) : relay(r), index(i) {}
  ~Worker();

  UDPRelay::Impl& relay;
  int index;
  int epfd = -1;
  int wakefd = -1;
  net::udp::Socket listen;
  Pollable listenTag{Kind::Listen};
  Pollable wakeTag{Kind::Wake};
  InBatch in;
  OutBatch out;
  std::array<protocol::Bytes, kBatch> plains;  // the opened datagrams of the current batch
  FlowBatch toFlow;
  std::vector<std::shared_ptr<Flow>> flows;                         // exit: the flows it opened
  std::unordered_map<uint64_t, std::unique_ptr<Upstream>> clients;  // forwarder
  std::list<Upstream*> recentClients;  // forwarder: least recently heard first
  // Taken out in the middle of an event round (to make room): freed once the round is over,
  // since an event already returned by epoll_wait may still point at them.
  std::vector<std::unique_ptr<Upstream>> retiredClients;
  std::vector<std::shared_ptr<Flow>> retiredFlows;
  bool warnedIO = false;        // one warning per sweep period at most
  uint32_t listenDrops = 0;     // the listening socket's overflow count as last reported
  uint64_t overflowWarned = 0;  // c.dropOverflow when the last warning about it was written
  Counters c;
  std::jthread thread;

  void loop();
  void onListen(int64_t now);
  void flushOut();
  bool watch(int fd, Pollable* p);
  void unwatch(int fd);
  void warnIO(std::string_view what, const core::Error& err);
  // Once per sweep: a warning when the kernel dropped datagrams since the last one.
  void warnOverflow();

  // Exit role (exit_role.cpp).
  void exitDatagram(const uint8_t* d, size_t n, const sockaddr_in& from, int64_t now,
                    protocol::Bytes& plain);
  void ticketDatagram(protocol::View dg, uint64_t sid, std::shared_ptr<Session> sess,
                      const sockaddr_in& from, int64_t now);
  void toServer(const std::shared_ptr<Session>& sess, const protocol::Bytes& plain,
                const sockaddr_in& from, int64_t now);
  void flushToFlow();
  std::shared_ptr<Flow> openFlowLocked(const std::shared_ptr<Session>& sess, uint64_t key,
                                       const net::AddrPort& remote, uint16_t localPort,
                                       int64_t now);
  void onFlow(Flow& f, int64_t now);
  // Closes the flow at flows[i] (it takes the last one's place).
  void closeFlow(size_t i);
  // Closes up to `want` of this worker's flows that have been idle longest (and at least
  // FlowEvictIdle); returns how many.
  size_t evictIdleFlows(int64_t now, size_t want);
  void sweepExit(int64_t now);
  int64_t lastEvict = 0;  // mono time of the last eviction scan

  // Forwarder role (forwarder_role.cpp).
  void forwardDatagram(const uint8_t* d, size_t n, const sockaddr_in& from, int64_t now);
  void dropClient(std::unordered_map<uint64_t, std::unique_ptr<Upstream>>::iterator it);
  void onUpstream(Upstream& u);
  void sweepForwarder(int64_t now);
};

struct UDPRelay::Impl {
  Config cfg;
  const core::Clock* clock = nullptr;
  core::TimePoint start;
  bool forwarder = false;
  std::optional<protocol::Codec> psk;
  std::vector<protocol::Codec> ticketCodecs;  // one per cfg.Tickets entry
  net::AddrPort local;

  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Session>> m;  // guarded by mu
  };
  static constexpr size_t kShards = 64;
  std::array<Shard, kShards> shards;
  std::atomic<uint64_t> sessions{0}, flows{0}, clients{0};
  // The caps in force (Config's, bounded by the descriptor limit and the global caps).
  size_t maxFlows = 0, acctSessions = 0, acctFlows = 0, addrSessions = 0, addrFlows = 0;
  UsageTable<Account, AccountHash> accountUse;
  UsageTable<uint32_t> addrUse;
  // Flows are evicted once this many are open (a sixteenth below the cap).
  size_t evictAt() const { return maxFlows - maxFlows / 16; }

  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ran{false};
  core::Context life;
  core::CancelFunc cancel;

  int64_t mono() const { return (clock->Now() - start).count() + 1; }
  Shard& shardOf(uint64_t sid) { return shards[(sid ^ (sid >> 29)) % kShards]; }
  std::shared_ptr<Session> findSession(uint64_t sid);
  // Inserts a new session unless one exists; returns (session, created). Null when at the cap.
  // Null also when the account or the client address `from` is at its cap. A session opened
  // by a ticket is inserted with that ticket's key and sequence number already in force, so a
  // ticket datagram on another worker never sees it half made.
  std::pair<std::shared_ptr<Session>, bool> addSession(
      uint64_t sid, const protocol::Codec& key, const Account& account, uint32_t from, int64_t now,
      const std::array<uint8_t, 32>& ticketKey = {}, uint64_t keySeq = 0,
      int64_t endsAt = INT64_MAX);
  // The mono time at which a ticket that expires at `expires` (the exit's wall clock) ends its
  // session, grace included.
  int64_t ticketEnd(std::chrono::system_clock::time_point expires, int64_t now) const;
  // Lets a removed session's account and address open new ones.
  void releaseSession(Session& s);
  int findTicket(protocol::View t) const;
};

}  // namespace vb::relay
