// natTable: for every redirected TCP connection (server S, game's local port lp) the server port
// the game addressed, how many proxy connections use it and when it was last used.
// Thread safety: every operation locks mu; never called while holding another lock.
#pragma once

#include "internal/core/clock.h"
#include "internal/net/addr.h"

#include <map>
#include <mutex>
#include <optional>

namespace vb::capture {

struct natKey {
  net::Addr server;
  uint16_t port = 0;
  auto operator<=>(const natKey&) const = default;
};

struct natEntry {
  uint16_t serverPort = 0;
  int conns = 0;
  core::TimePoint lastSeen{};
};

class natTable {
 public:
  // Creates or updates; true when the entry is new or its server port changed.
  bool add(const natKey& k, uint16_t sp, core::TimePoint now);
  // True (and lastSeen = now) when the entry exists with this server port.
  bool match(const natKey& k, uint16_t sp, core::TimePoint now);
  std::optional<uint16_t> serverPort(const natKey& k, core::TimePoint now);
  std::optional<uint16_t> acquire(const natKey& k);
  void release(const natKey& k, core::TimePoint t);
  // Drops entries with no connection that were unused for more than 30 s.
  void expire(core::TimePoint now);
  size_t size() const;
  std::optional<natEntry> get(const natKey& k) const;

 private:
  mutable std::mutex mu;
  std::map<natKey, natEntry> m;  // guarded by mu
};

}  // namespace vb::capture
