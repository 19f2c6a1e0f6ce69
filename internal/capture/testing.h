// A machine in memory for owner look-ups (owners.h): processes with their paths and start
// times, and the sockets they hold, each bound to one local port.
//
//   capture::testing::FakeSockets m;
//   m.Start(1000, "c:\\games\\game.exe");
//   m.Bind(Proto::UDP, 5000, 1000);          // a new socket of process 1000 on port 5000
//   cfg.Sockets = &m;
//
// Test-only (header-only). Thread safety: every method may be called from any thread;
// OnPortLookup runs outside the lock.
#pragma once

#include "internal/capture/owners.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vb::capture::testing {

class FakeSockets : public SocketSource {
 public:
  // Starts process `pid` running `path` (an empty path cannot be read); a pid that already runs
  // is taken over by a new process, whose sockets are its own.
  void Start(uint32_t pid, std::string path) {
    std::lock_guard lk(mu_);
    drop(pid);
    procs_[pid] = {std::move(path), ++clock_};
  }
  // The same process shows another path (as a Wine loader does once the program is loaded).
  void Rename(uint32_t pid, std::string path) {
    std::lock_guard lk(mu_);
    procs_.at(pid).first = std::move(path);
  }
  void Exit(uint32_t pid) {
    std::lock_guard lk(mu_);
    drop(pid);
    procs_.erase(pid);
  }
  // A new socket of `pid` on `port`; the socket that had the port before is closed.
  void Bind(Proto p, uint16_t port, uint32_t pid) {
    std::lock_guard lk(mu_);
    ports_[{p, port}] = {pid, ++inode_};
  }
  void Close(Proto p, uint16_t port) {
    std::lock_guard lk(mu_);
    ports_.erase({p, port});
  }
  // PortSockets fails with it while it is set.
  void Fail(core::Error e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
  }
  int PortLookups() const {
    std::lock_guard lk(mu_);
    return lookups_;
  }
  // Called first thing in every PortSockets (a gate for tests of slow look-ups).
  std::function<void(Proto, uint16_t)> OnPortLookup;

  int ListReads() const {
    std::lock_guard lk(mu_);
    return lists_;
  }
  std::optional<uint64_t> LastPid() override {
    std::lock_guard lk(mu_);
    return clock_;
  }
  core::Result<std::vector<uint64_t>> PortSockets(Proto p, uint16_t port, const Peers&) override {
    if (OnPortLookup) OnPortLookup(p, port);
    std::lock_guard lk(mu_);
    ++lookups_;
    if (err_) return core::Fail(err_);
    auto it = ports_.find({p, port});
    if (it == ports_.end()) return std::vector<uint64_t>{};
    return std::vector<uint64_t>{it->second.second};
  }
  std::vector<ProcTag> Pids() override {
    std::lock_guard lk(mu_);
    ++lists_;
    std::vector<ProcTag> v;
    for (const auto& [pid, pr] : procs_) v.push_back({pid, pr.second});
    return v;
  }
  std::optional<uint64_t> StartTime(uint32_t pid) override {
    std::lock_guard lk(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end()) return std::nullopt;
    return it->second.second;
  }
  core::Result<std::string> Path(uint32_t pid) override {
    std::lock_guard lk(mu_);
    auto it = procs_.find(pid);
    if (it == procs_.end() || it->second.first.empty()) {
      return core::Fail(core::Error::New("нет процесса"));
    }
    return it->second.first;
  }
  std::vector<uint64_t> SocketInodes(uint32_t pid) override {
    std::lock_guard lk(mu_);
    std::vector<uint64_t> v;
    for (const auto& [key, s] : ports_) {
      if (s.first == pid) v.push_back(s.second);
    }
    return v;
  }

 private:
  void drop(uint32_t pid) {  // a process's sockets close with it
    std::erase_if(ports_, [&](const auto& kv) { return kv.second.first == pid; });
  }

  mutable std::mutex mu_;
  std::map<uint32_t, std::pair<std::string, uint64_t>> procs_;  // pid → path, start
  std::map<std::pair<Proto, uint16_t>, std::pair<uint32_t, uint64_t>> ports_;  // → pid, inode
  uint64_t clock_ = 0, inode_ = 1000;
  core::Error err_;
  int lookups_ = 0, lists_ = 0;
};

}  // namespace vb::capture::testing
