// Limiter: counts failures per key (an e-mail address) in a sliding window and refuses the key
// once the count reaches the limit, until the oldest failure leaves the window.
//
//   Limiter logins(10, 15 * 60);
//   if (auto wait = logins.Blocked(email, now)) return tooMany(*wait);
//   if (!ok) logins.Fail(email, now);
//
// Time is passed in (Unix seconds), so tests move it freely. Memory stays bounded: a key with
// no failure left in the window is forgotten, and past MaxKeys the emptiest keys are swept.
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vb::backend {

class Limiter {
 public:
  Limiter(int limit, int64_t windowSec, size_t maxKeys = 100000)
      : limit_(limit), window_(windowSec), maxKeys_(maxKeys) {}

  // Seconds until the key may try again, or nothing when it may try now.
  std::optional<int64_t> Blocked(const std::string& key, int64_t now);
  void Fail(const std::string& key, int64_t now);
  size_t Keys() const;

 private:
  void pruneLocked(std::deque<int64_t>& q, int64_t now) const;

  const int limit_;
  const int64_t window_;
  const size_t maxKeys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> fails_;  // guarded by mu_
};

}  // namespace vb::backend
