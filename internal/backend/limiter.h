// Limiter: counts failures per key (an e-mail address, a client IP) in a sliding window and
// refuses the key once the count reaches the limit, until the oldest failure leaves the window.
// GuessLimiter puts three of them together for guesses (passwords, codes).
//
//   Limiter logins(10, 15 * 60);
//   if (auto wait = logins.Blocked(email, now)) return tooMany(*wait);
//   if (!ok) logins.Fail(email, now);
//
// Time is passed in (Unix seconds), so tests move it freely. Memory stays bounded: a key with
// no failure left in the window is forgotten, and past MaxKeys the key that failed least
// recently makes room, in constant time. SECURITY: a locked key is never the one to go, so a
// flood of made-up keys cannot unlock it; when every key is locked, a new key is not recorded.
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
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
  struct entry {
    std::deque<int64_t> fails;  // at most limit_, oldest first
    bool locked = false;
    std::list<const std::string*>::iterator pos;  // in locked_ or open_
  };
  using table = std::unordered_map<std::string, entry>;

  void pruneLocked(entry& e, int64_t now) const;
  // Puts the key at the back of the list its state says (locked or open).
  void placeLocked(const std::string& key, entry& e);
  void eraseLocked(table::iterator it);
  // Locked keys whose window has passed become open (or go): amortised constant time.
  void unlockExpiredLocked(int64_t now);

  const int limit_;
  const int64_t window_;
  const size_t maxKeys_;
  mutable std::mutex mu_;
  table keys_;                            // guarded by mu_
  std::list<const std::string*> open_;    // guarded by mu_: below the limit, least recent first
  std::list<const std::string*> locked_;  // guarded by mu_: at the limit, in the order they locked
};

// Guesses limited three ways: one client IP against one address (a stranger's wrong guesses do
// not lock the owner out from elsewhere), one address from every IP (guesses spread over many
// IPs), and one client IP over every address (one client spraying many accounts).
class GuessLimiter {
 public:
  struct Limits {
    int PerPair = 10;   // one IP, one address
    int PerAddr = 100;  // one address, all IPs
    int PerIP = 30;     // one IP, all addresses
    int64_t WindowSec = 15 * 60;
    size_t MaxKeys = 100000;
  };
  explicit GuessLimiter(Limits l);

  std::optional<int64_t> Blocked(const std::string& addr, const std::string& ip, int64_t now);
  void Fail(const std::string& addr, const std::string& ip, int64_t now);

 private:
  Limiter pair_, addr_, ip_;
};

}  // namespace vb::backend
