#include "internal/backend/limiter.h"

#include <algorithm>

namespace vb::backend {

void Limiter::pruneLocked(entry& e, int64_t now) const {
  while (!e.fails.empty() && e.fails.front() + window_ <= now) e.fails.pop_front();
}

void Limiter::placeLocked(const std::string& key, entry& e) {
  (e.locked ? locked_ : open_).erase(e.pos);
  e.locked = static_cast<int>(e.fails.size()) >= limit_;
  auto& list = e.locked ? locked_ : open_;
  e.pos = list.insert(list.end(), &key);
}

void Limiter::eraseLocked(table::iterator it) {
  (it->second.locked ? locked_ : open_).erase(it->second.pos);
  keys_.erase(it);
}

void Limiter::unlockExpiredLocked(int64_t now) {
  // A key locks when its limit-th failure in the window comes, and opens a window after the
  // oldest of those: keys open in about the order they locked, so the front is all to look at.
  while (!locked_.empty()) {
    auto it = keys_.find(*locked_.front());
    pruneLocked(it->second, now);
    if (static_cast<int>(it->second.fails.size()) >= limit_) return;
    if (it->second.fails.empty()) {
      eraseLocked(it);
    } else {
      placeLocked(it->first, it->second);
    }
  }
}

std::optional<int64_t> Limiter::Blocked(const std::string& key, int64_t now) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  entry& e = it->second;
  pruneLocked(e, now);
  if (e.fails.empty()) {
    eraseLocked(it);
    return std::nullopt;
  }
  if (static_cast<int>(e.fails.size()) < limit_) {
    if (e.locked) placeLocked(it->first, e);
    return std::nullopt;
  }
  // The key is free again when enough failures have left the window for one more try.
  size_t idx = e.fails.size() - static_cast<size_t>(limit_);
  return e.fails[idx] + window_ - now;
}

void Limiter::Fail(const std::string& key, int64_t now) {
  std::lock_guard lk(mu_);
  unlockExpiredLocked(now);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= maxKeys_) {
      // SECURITY: only a key below its limit makes room; the one that failed least recently.
      if (open_.empty()) return;
      eraseLocked(keys_.find(*open_.front()));
    }
    it = keys_.emplace(key, entry{}).first;
    it->second.pos = open_.insert(open_.end(), &it->first);
  }
  entry& e = it->second;
  pruneLocked(e, now);
  e.fails.push_back(now);
  // More than the limit is never needed to decide, so the queue stays small.
  while (static_cast<int>(e.fails.size()) > limit_) e.fails.pop_front();
  placeLocked(it->first, e);
}

size_t Limiter::Keys() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

GuessLimiter::GuessLimiter(Limits l)
    : pair_(l.PerPair, l.WindowSec, l.MaxKeys),
      addr_(l.PerAddr, l.WindowSec, l.MaxKeys),
      ip_(l.PerIP, l.WindowSec, l.MaxKeys) {}

std::optional<int64_t> GuessLimiter::Blocked(const std::string& addr, const std::string& ip,
                                             int64_t now) {
  std::optional<int64_t> wait;
  for (auto w :
       {pair_.Blocked(addr + '\n' + ip, now), addr_.Blocked(addr, now), ip_.Blocked(ip, now)})
    if (w) wait = std::max(wait.value_or(0), *w);
  return wait;
}

void GuessLimiter::Fail(const std::string& addr, const std::string& ip, int64_t now) {
  pair_.Fail(addr + '\n' + ip, now);
  addr_.Fail(addr, now);
  ip_.Fail(ip, now);
}

}  // namespace vb::backend
