#include "internal/backend/limiter.h"

namespace vb::backend {

void Limiter::pruneLocked(std::deque<int64_t>& q, int64_t now) const {
  while (!q.empty() && q.front() + window_ <= now) q.pop_front();
}

std::optional<int64_t> Limiter::Blocked(const std::string& key, int64_t now) {
  std::lock_guard lk(mu_);
  auto it = fails_.find(key);
  if (it == fails_.end()) return std::nullopt;
  pruneLocked(it->second, now);
  if (it->second.empty()) {
    fails_.erase(it);
    return std::nullopt;
  }
  if (static_cast<int>(it->second.size()) < limit_) return std::nullopt;
  // The key is free again when enough failures have left the window for one more try.
  size_t idx = it->second.size() - static_cast<size_t>(limit_);
  return it->second[idx] + window_ - now;
}

void Limiter::Fail(const std::string& key, int64_t now) {
  std::lock_guard lk(mu_);
  if (fails_.size() >= maxKeys_ && !fails_.count(key)) {
    // SECURITY: a flood of made-up addresses must not grow memory without end; keys with
    // nothing left in the window go first, then the key whose last failure is oldest.
    for (auto it = fails_.begin(); it != fails_.end();) {
      pruneLocked(it->second, now);
      it = it->second.empty() ? fails_.erase(it) : std::next(it);
    }
    if (fails_.size() >= maxKeys_) {
      auto oldest = fails_.begin();
      for (auto it = fails_.begin(); it != fails_.end(); ++it)
        if (it->second.back() < oldest->second.back()) oldest = it;
      fails_.erase(oldest);
    }
  }
  auto& q = fails_[key];
  pruneLocked(q, now);
  q.push_back(now);
  // More than the limit is never needed to decide, so the queue stays small.
  while (static_cast<int>(q.size()) > limit_) q.pop_front();
}

size_t Limiter::Keys() const {
  std::lock_guard lk(mu_);
  return fails_.size();
}

}  // namespace vb::backend
