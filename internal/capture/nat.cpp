/*
 * Remembers, under one mutex, which server port each redirected connection was meant for. Lookups
 * refresh an entry's idle time, while acquire and release count the connections that shield it
 * from expire.
 */
#include "internal/capture/nat.h"

namespace vb::capture {

namespace {
constexpr auto kIdle = std::chrono::seconds(30);
}

bool natTable::add(const natKey& k, uint16_t sp, core::TimePoint now) {
  std::lock_guard lk(mu);
  // An existing entry is updated in place, so its connection count survives a change of server
  // port.
  auto [it, fresh] = m.try_emplace(k);
  bool changed = fresh || it->second.serverPort != sp;
  it->second.serverPort = sp;
  it->second.lastSeen = now;
  return changed;
}

bool natTable::match(const natKey& k, uint16_t sp, core::TimePoint now) {
  std::lock_guard lk(mu);
  auto it = m.find(k);
  if (it == m.end() || it->second.serverPort != sp) return false;
  it->second.lastSeen = now;
  return true;
}

std::optional<uint16_t> natTable::serverPort(const natKey& k, core::TimePoint now) {
  std::lock_guard lk(mu);
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  it->second.lastSeen = now;
  return it->second.serverPort;
}

std::optional<uint16_t> natTable::acquire(const natKey& k) {
  std::lock_guard lk(mu);
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  // Each successful acquire needs one release, or the entry is never dropped.
  ++it->second.conns;
  return it->second.serverPort;
}

void natTable::release(const natKey& k, core::TimePoint t) {
  std::lock_guard lk(mu);
  auto it = m.find(k);
  if (it == m.end()) return;
  --it->second.conns;
  // The idle period starts again when a connection ends.
  it->second.lastSeen = t;
}

void natTable::expire(core::TimePoint now) {
  std::lock_guard lk(mu);
  // Both conditions must hold, and exactly 30 s of idleness still keeps the entry.
  std::erase_if(
      m, [&](const auto& kv) { return kv.second.conns <= 0 && now - kv.second.lastSeen > kIdle; });
}

size_t natTable::size() const {
  std::lock_guard lk(mu);
  return m.size();
}

std::optional<natEntry> natTable::get(const natKey& k) const {
  std::lock_guard lk(mu);
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace vb::capture
