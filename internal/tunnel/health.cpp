// Path health: pings out, pongs in, the smoothed RTT, loss and liveness.
#include "internal/tunnel/client.h"
#include "internal/core/bytes.h"
#include "internal/tunnel/path.h"

namespace vb::tunnel {

namespace {

constexpr size_t kPingSize = 9;  // 8-byte send stamp + 1-byte path index

}  // namespace

void pingRing::sent(int64_t t) {
  std::lock_guard lk(mu);
  sentAt[next] = t;
  acked[next] = false;
  next = (next + 1) % kSlots;
}

bool pingRing::ack(int64_t t) {
  // 0 marks an empty slot; a pong carrying stamp 0 must not "answer" one and yield an RTT of
  // the client's whole uptime.
  if (t == 0) return false;
  std::lock_guard lk(mu);
  for (int i = 0; i < kSlots; ++i) {
    if (sentAt[i] == t && !acked[i]) {
      acked[i] = true;
      return true;
    }
  }
  return false;
}

double pingRing::loss(int64_t cutoff) const {
  std::lock_guard lk(mu);
  int settled = 0, lost = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (sentAt[i] == 0 || sentAt[i] > cutoff) continue;
    ++settled;
    if (!acked[i]) ++lost;
  }
  return settled == 0 ? 0.0 : static_cast<double>(lost) / settled;
}

bool path::onPong(int64_t stamp, int64_t now) {
  if (!pings.ack(stamp)) return false;
  if (now < stamp) return false;
  int64_t sample = now - stamp;
  // Load and store, no compare-and-swap: two pongs of one path handled at the same instant may
  // each apply their own update, which an average of this kind tolerates.
  int64_t r = rtt.load(std::memory_order_relaxed);
  rtt.store(r == 0 ? sample : r + sample / 8 - r / 8, std::memory_order_relaxed);
  lastPong.store(now, std::memory_order_relaxed);
  return true;
}

void Client::pingAll(protocol::Bytes& buf) {
  uint8_t payload[kPingSize];
  for (size_t i = 0; i < paths_.size(); ++i) {
    path& p = *paths_[i];
    int64_t t = mono();
    core::StoreBE64(payload, static_cast<uint64_t>(t));
    payload[8] = static_cast<uint8_t>(i);
    buf.clear();
    {
      codecReader r(*this);
      r.cur()->Seal(buf, {protocol::TypePing, session_, nextSeq()}, payload);
    }
    // Recorded before the write, so a ping that could not be written counts as lost.
    p.pings.sent(t);
    (void)p.conn.Send(buf);
  }
}

void Client::handlePong(protocol::View payload) {
  if (payload.size() < kPingSize) return;
  auto stamp = static_cast<int64_t>(core::LoadBE64(payload.data()));
  size_t idx = payload[8];
  if (idx >= paths_.size()) return;
  // Credited to the path the pong names, whichever socket it arrived on.
  if (paths_[idx]->onPong(stamp, mono())) noteAnswer(false);
}

void Client::noteAnswer(bool data) {
  int64_t now = mono();
  if (!stranded_.load()) {
    // Answers from several threads: keep the latest.
    int64_t seen = lastAnswer_.load(std::memory_order_relaxed);
    while (seen < now && !lastAnswer_.compare_exchange_weak(seen, now)) {}
    return;
  }
  StrandWatch::Change c;
  int64_t lasted = 0;
  {
    std::lock_guard lk(watchMu);
    if (!watch_) return;
    int64_t since = watch_->Since();
    c = watch_->Answer(now, data);
    if (c == StrandWatch::Change::Recovered) {
      stranded_.store(false);
      lasted = now - since;
    }
  }
  reportStrand(c, lasted);
}

int64_t Client::checkStrand() {
  int64_t now = mono();
  StrandWatch::Change c;
  int64_t lasted = 0, next = 0;
  {
    std::lock_guard lk(watchMu);
    if (!watch_) return 0;
    // An answer that lands between this load and the stranding below is missed; the next one
    // (game data within milliseconds, a pong within a second) is seen again.
    if (!watch_->Stranded()) (void)watch_->Answer(lastAnswer_.load(), false);
    int64_t since = watch_->Since();
    c = watch_->Tick(now);
    if (c == StrandWatch::Change::Stranded) stranded_.store(true);
    if (c == StrandWatch::Change::Recovered) {
      stranded_.store(false);
      lasted = now - since;
    }
    next = watch_->NextCheck();
  }
  reportStrand(c, lasted);
  return next;
}

void Client::reportStrand(StrandWatch::Change c, int64_t lasted) {
  if (c == StrandWatch::Change::None || !cfg_.OnStranded) return;
  cfg_.OnStranded(c == StrandWatch::Change::Stranded, std::chrono::nanoseconds(lasted));
}

std::vector<PathStats> Client::Stats() const {
  std::vector<PathStats> out;
  out.reserve(paths_.size());
  for (const auto& p : paths_) {
    int64_t now = mono();
    PathStats s;
    s.Name = p->name;
    s.Addr = p->remote.ToString();
    s.RTT = std::chrono::nanoseconds(p->rtt.load(std::memory_order_relaxed));
    // Pings younger than two intervals may still have their pong under way.
    s.Loss = p->pings.loss(now - 2 * interval_);
    s.Alive = alive(*p, now);
    out.push_back(std::move(s));
  }
  // The page shows the paths in use from here, so it never keeps a copy of the sending rule.
  uint8_t chosen[255];
  const size_t n = pickPaths(mono(), chosen);
  for (size_t k = 0; k < n; ++k) out[chosen[k]].InUse = true;
  return out;
}

}  // namespace vb::tunnel
