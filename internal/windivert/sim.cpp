/*
 * Moves packets between handles in memory. Outbound and Inbound feed walkLocked, which queues a
 * packet at the first handle that wants it or files it in a record. Recv takes it from the queue
 * to the handle's pending map, where Send, Drop, Defer or the next Recv settles its fate; a
 * passed-on packet re-enters walkLocked just behind that handle. Handles and Network share one
 * State under one mutex, and methods ending in Locked expect it to be held. Handles own a share of
 * State, so it outlives the Network if they do.
 */
#include "internal/windivert/sim.h"

#include "internal/windivert/filter/filter.h"
#include "internal/windivert/internal.h"

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace vb::windivert::sim {

namespace {

// A packet at one handle. The id is that handle's own number for it; walkLocked makes a new Entry
// when the packet moves on, so neither id nor `deferred` carries over.
struct Entry {
  uint32_t id = 0;
  Packet pkt;
  bool deferred = false;
};

// Handle order: higher priority first, then order of opening.
struct Key {
  int priority = 0;
  // Taken from nextSeq, which counts up from 1, so two handles never have equal keys.
  uint64_t seq = 0;
  // True when a handle with key `o` comes after this one.
  bool before(const Key& o) const {
    // Priority 5 comes before -1; at equal priority seq 1 comes before seq 2. A key is not before
    // itself, which is how a walk resumed from a handle skips that handle.
    return priority != o.priority ? priority > o.priority : seq < o.seq;
  }
};

}  // namespace

struct SimHandle;

struct Network::State {
  mutable std::mutex mu;
  // Shared by blocked Recv calls and the Wait methods, which wait for different things, so changes
  // use notify_all: waking a single thread could pick the wrong one.
  mutable std::condition_variable cv;
  // Not owned. Close takes a handle out under mu before its memory goes.
  std::vector<SimHandle*> handles;                // [mu] open handles, in order
  uint64_t nextSeq = 1;                           // [mu]
  std::vector<Packet> wire, delivered, injected;  // [mu]
  size_t dropped = 0;                             // [mu]
  size_t receivers = 0;                           // [mu] threads waiting in Recv
  core::Error openErr, sendErr, recvErr;          // [mu]
  bool elevated = true;                           // [mu]

  // Hands the packet to the first open handle after `after` whose filter matches; with none
  // left it reaches its destination. Called with mu held.
  void walkLocked(Packet p, const Key* after);
};

struct SimHandle : Handle {
  std::shared_ptr<Network::State> s;
  Key key;
  filter::Program prog;
  std::deque<Entry> queue;                      // [s->mu]
  std::unordered_map<uint32_t, Entry> pending;  // [s->mu] received, not passed on
  uint32_t nextID = 1;                          // [s->mu]
  bool shut = false, closed = false;            // [s->mu]

  core::Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) override;
  core::Error Send(std::span<const uint8_t> packet, const Address& addr) override;
  core::Error Defer(const Address& addr) override;
  core::Error Drop(const Address& addr) override;
  core::Error Shutdown() override;
  core::Error Close() override;
  // Also runs after an explicit Close, which is why a second Close does nothing.
  ~SimHandle() override { Close(); }

  // The handle's seq in the upper half, the packet's id in the lower: seq 3 and id 7 give
  // 12884901895. As seq starts at 1, a zero token belongs to no handle.
  uint64_t token(uint32_t id) const { return key.seq << 32 | id; }
  // Drops the packets received and not passed on; deferred ones wait, unless `closing`: then
  // they go on past this handle, as nobody is left to decide them.
  void dropPendingLocked(bool closing) {
    // The map has no order, so several deferred packets may go on in another order than they came.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.deferred && !closing) {
        ++it;
        continue;
      }
      if (it->second.deferred) {
        s->walkLocked(std::move(it->second.pkt), &key);
      } else {
        ++s->dropped;
      }
      it = pending.erase(it);
    }
    s->cv.notify_all();
  }
  // The pending packet `addr` was received with, or null.
  Entry* findPendingLocked(const Address& addr) {
    uint64_t t = addr.Token();
    // A token issued by another handle is turned away here, even if its id happens to be pending
    // in this one too.
    if ((t >> 32) != key.seq) return nullptr;
    auto it = pending.find(static_cast<uint32_t>(t));
    return it == pending.end() ? nullptr : &it->second;
  }
};

// Takes the packet over and settles it in one step, with a handle or in a record. A null `after`
// starts at the first handle; otherwise the handle with that key and those ahead of it are passed
// by.
void Network::State::walkLocked(Packet p, const Key* after) {
  for (SimHandle* h : handles) {
    if (after && !after->before(h->key)) continue;
    if (h->shut || h->queue.size() >= kQueueLimit) continue;
    if (!h->prog.Eval(p.data, p.addr)) continue;
    Entry e;
    e.id = h->nextID++;
    // After the counter wraps around, 0 is left out.
    if (h->nextID == 0) h->nextID = 1;
    e.pkt = std::move(p);
    h->queue.push_back(std::move(e));
    cv.notify_all();
    return;
  }
  // No handle holds the packet any more, so the record carries no token.
  p.addr.SetToken(0);
  if (p.addr.Outbound()) {
    wire.push_back(std::move(p));
  } else {
    delivered.push_back(std::move(p));
  }
  cv.notify_all();
}

core::Result<size_t> SimHandle::Recv(std::span<uint8_t> buf, Address& addr) {
  std::unique_lock lk(s->mu);
  if (closed) return core::Fail(MakeSysError(ErrInvalidHandle, "дескриптор закрыт"));
  // Asking for the next packet gives up the earlier ones not deferred; this happens before the
  // wait, so they count as dropped even if Recv then blocks.
  dropPendingLocked(false);
  // Counted and announced under the lock that wait() gives up, so a thread released by
  // WaitReceivers knows the receiver is really waiting.
  ++s->receivers;
  s->cv.notify_all();
  s->cv.wait(lk, [&] { return shut || !queue.empty() || s->recvErr; });
  --s->receivers;
  // Shutdown wins over an injected error. An injected error takes nothing from the queue, so the
  // packets are still there after the reset.
  if (s->recvErr && !shut) return core::Fail(s->recvErr);
  if (shut) return core::Fail(MakeSysError(ErrNoData, "дескриптор остановлен"));
  Entry e = std::move(queue.front());
  queue.pop_front();
  // An exact fit is enough: a 128-byte packet fails with 50 bytes of room and passes with 128. An
  // empty buffer always fails.
  if (e.pkt.data.size() > buf.size() || buf.empty()) {
    s->walkLocked(std::move(e.pkt), &key);  // not lost: it goes on past this handle
    return core::Fail(MakeSysError(ErrInsufficientBuffer, "буфер меньше пакета"));
  }
  std::copy(e.pkt.data.begin(), e.pkt.data.end(), buf.begin());
  addr = e.pkt.addr;
  addr.SetToken(token(e.id));
  size_t n = e.pkt.data.size();
  pending.emplace(e.id, std::move(e));
  return n;
}

core::Error SimHandle::Send(std::span<const uint8_t> packet, const Address& addr) {
  std::lock_guard lk(s->mu);
  if (closed) return MakeSysError(ErrInvalidHandle, "дескриптор закрыт");
  if (shut) return MakeSysError(ErrNoData, "дескриптор остановлен");
  if (packet.empty()) return MakeSysError(0, "пустой пакет", EINVAL);
  if (s->sendErr) return s->sendErr;
  Packet p{std::vector<uint8_t>(packet.begin(), packet.end()), addr};
  // An injected packet doesn't settle the received one whose address it reuses: that one stays
  // pending and is dropped by the next Recv unless sent, dropped or deferred first.
  if (!addr.Outbound()) {
    p.addr.SetToken(0);
    s->injected.push_back(std::move(p));
    s->cv.notify_all();
    return {};
  }
  // The caller's bytes travel on, not the stored copy, so changes reach the next handle and its
  // filter. Erasing the entry makes a second Send with the same address a fresh packet.
  if (Entry* e = findPendingLocked(addr)) {
    pending.erase(e->id);
    s->walkLocked(std::move(p), &key);
    return {};
  }
  // A packet this handle did not receive (or already passed on): a fresh one, out it goes.
  p.addr.SetToken(0);
  s->wire.push_back(std::move(p));
  s->cv.notify_all();
  return {};
}

core::Error SimHandle::Shutdown() {
  std::lock_guard lk(s->mu);
  if (closed) return MakeSysError(ErrInvalidHandle, "дескриптор закрыт");
  // Set first, so walkLocked passes this handle by from now on. Packets already queued stay there
  // until Close, and the notify in dropPendingLocked wakes a blocked Recv.
  shut = true;
  dropPendingLocked(true);
  return {};
}

core::Error SimHandle::Defer(const Address& addr) {
  std::lock_guard lk(s->mu);
  Entry* e = findPendingLocked(addr);
  // Has to come before `e` is used, and relies on the check to return an error when nothing was
  // found.
  if (auto err = detail::HeldPacketError(closed, shut, e != nullptr)) return err;
  e->deferred = true;
  return {};
}

core::Error SimHandle::Drop(const Address& addr) {
  std::lock_guard lk(s->mu);
  Entry* e = findPendingLocked(addr);
  if (auto err = detail::HeldPacketError(closed, shut, e != nullptr)) return err;
  pending.erase(e->id);
  ++s->dropped;
  s->cv.notify_all();
  return {};
}

core::Error SimHandle::Close() {
  std::lock_guard lk(s->mu);
  if (closed) return {};
  closed = true;
  shut = true;
  dropPendingLocked(true);
  auto& hs = s->handles;
  // Out of the list before the queue is emptied. The walks below need only `key`, so packets still
  // continue from this handle's old place.
  hs.erase(std::remove(hs.begin(), hs.end(), this), hs.end());
  // Packets still queued were never received: they go on as if this handle never existed.
  while (!queue.empty()) {
    Entry e = std::move(queue.front());
    queue.pop_front();
    s->walkLocked(std::move(e.pkt), &key);
  }
  s->cv.notify_all();
  return {};
}

Network::Network() : s_(std::make_shared<State>()) {}
Network::~Network() = default;

core::Result<std::unique_ptr<Handle>> Network::Open(std::string_view filterText, uint32_t layer,
                                                    int16_t priority, uint64_t flags) {
  // Arguments and filter are checked before the injected error, so a bad filter is reported as
  // such even while FailOpen is in force.
  if (auto e = detail::CheckOpenArgs(layer, flags)) return core::Fail(e);
  auto prog = detail::CompileForOpen(filterText, layer);
  if (!prog) return core::Fail(prog.error());
  std::lock_guard lk(s_->mu);
  if (s_->openErr) return core::Fail(s_->openErr);
  auto h = std::make_unique<SimHandle>();
  h->s = s_;
  h->key = {priority, s_->nextSeq++};
  h->prog = std::move(*prog);
  auto& hs = s_->handles;
  auto pos =
      std::find_if(hs.begin(), hs.end(), [&](SimHandle* o) { return h->key.before(o->key); });
  // Keeps the list in key order, which walkLocked relies on. With priorities 5 and -1 open, a new
  // 0 goes between them; among equals the newcomer has the larger seq and goes last.
  hs.insert(pos, h.get());
  return std::unique_ptr<Handle>(std::move(h));
}

core::Error Network::CheckElevated() {
  std::lock_guard lk(s_->mu);
  if (s_->elevated) return {};
  return MakeSysError(0, "нет прав на перехват пакетов", EPERM);
}

void Network::Outbound(std::span<const uint8_t> packet, uint32_t ifIdx) {
  Packet p{std::vector<uint8_t>(packet.begin(), packet.end()), {}};
  p.addr.SetOutbound(true);
  p.addr.SetIfIdx(ifIdx);
  p.addr.Timestamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::lock_guard lk(s_->mu);
  s_->walkLocked(std::move(p), nullptr);
}

void Network::Inbound(std::span<const uint8_t> packet, uint32_t ifIdx) {
  // The address keeps its default direction, which walkLocked must see as not outbound for the
  // packet to end in `delivered`.
  Packet p{std::vector<uint8_t>(packet.begin(), packet.end()), {}};
  p.addr.SetIfIdx(ifIdx);
  p.addr.Timestamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::lock_guard lk(s_->mu);
  s_->walkLocked(std::move(p), nullptr);
}

std::vector<Packet> Network::Wire() const {
  std::lock_guard lk(s_->mu);
  return s_->wire;
}
std::vector<Packet> Network::Delivered() const {
  std::lock_guard lk(s_->mu);
  return s_->delivered;
}
std::vector<Packet> Network::Injected() const {
  std::lock_guard lk(s_->mu);
  return s_->injected;
}
size_t Network::Dropped() const {
  std::lock_guard lk(s_->mu);
  return s_->dropped;
}
size_t Network::OpenHandles() const {
  std::lock_guard lk(s_->mu);
  return s_->handles.size();
}
size_t Network::Queued() const {
  std::lock_guard lk(s_->mu);
  size_t n = 0;
  for (SimHandle* h : s_->handles) n += h->queue.size();
  return n;
}
void Network::ClearRecords() {
  // Only the records are emptied; packets queued or pending at handles stay and can still show up
  // in them later.
  std::lock_guard lk(s_->mu);
  s_->wire.clear();
  s_->delivered.clear();
  s_->injected.clear();
  s_->dropped = 0;
}

namespace {
template <class Pred>
bool waitFor(const Network::State& s, core::Duration timeout, Pred pred) {
  std::unique_lock lk(s.mu);
  // pred runs with mu held, so it reads the State fields directly; calling Wire() or the like from
  // it would lock mu twice.
  return s.cv.wait_for(lk, timeout, pred);
}
}  // namespace

bool Network::WaitWire(size_t n, core::Duration timeout) const {
  // Counts all packets since the start or the last ClearRecords, not just those arriving during
  // the wait.
  return waitFor(*s_, timeout, [&] { return s_->wire.size() >= n; });
}
bool Network::WaitInjected(size_t n, core::Duration timeout) const {
  return waitFor(*s_, timeout, [&] { return s_->injected.size() >= n; });
}
bool Network::WaitDropped(size_t n, core::Duration timeout) const {
  return waitFor(*s_, timeout, [&] { return s_->dropped >= n; });
}
bool Network::WaitReceivers(size_t n, core::Duration timeout) const {
  return waitFor(*s_, timeout, [&] { return s_->receivers >= n; });
}

void Network::FailOpen(core::Error e) {
  std::lock_guard lk(s_->mu);
  s_->openErr = std::move(e);
}
void Network::FailRecv(core::Error e) {
  std::lock_guard lk(s_->mu);
  s_->recvErr = std::move(e);
  // Wakes blocked receivers, whose wait condition includes recvErr. FailOpen and FailSend need no
  // such call, as Open and Send never wait on cv.
  s_->cv.notify_all();
}

void Network::FailSend(core::Error e) {
  std::lock_guard lk(s_->mu);
  s_->sendErr = std::move(e);
}
void Network::SetElevated(bool elevated) {
  std::lock_guard lk(s_->mu);
  s_->elevated = elevated;
}

}  // namespace vb::windivert::sim
