/*
 * Decides whether a local port belongs to one of the selected programs. Selected turns the port
 * into socket inodes and looks for a process holding one, trying cheap cached knowledge before
 * listing processes. The cache has three linked parts: procs_ by pid, inodeOwner_ from inode to
 * pid, and selPids_ for the last name set. forget, walk and reconsider keep them in step, so
 * changes to procs_ should go through them.
 */
#include "internal/capture/owners.h"

#include "internal/core/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace vb::capture {

NameSet lowerSet(const std::vector<std::string>& names) {
  NameSet s;
  for (const auto& n : names) s.insert(core::ToLower(n));
  return s;
}

// Matches a bare file name, or an entry with directories against the end of the path. The
// comparison is exact, so the path must already be in lower case.
bool matchProcess(std::string_view loweredPath, const NameSet& set) {
  std::string path(loweredPath);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  size_t slash = path.rfind('\\');
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (set.count(std::string(name))) return true;
  for (const auto& entry : set) {
    if (entry.find('\\') == std::string::npos) continue;
    if (path.size() < entry.size() + 1) continue;
    size_t at = path.size() - entry.size();
    // The match must begin at a directory boundary: "bin\game.exe" fits "c:\x\bin\game.exe" but
    // not "c:\x\mybin\game.exe".
    if (path[at - 1] == '\\' && path.compare(at, entry.size(), entry) == 0) return true;
  }
  return false;
}

bool ownedBy(uint32_t pid, uint32_t self, const NameSet& set, const PathFunc& path) {
  if (pid == self || pid <= 4) return false;
  auto p = path(pid);
  if (!p) return false;
  return matchProcess(*p, set);
}

core::Result<bool> ownerIndex::Selected(Proto p, uint16_t port, const NameSet& set,
                                        const Peers& conn, Listing listing) {
  // Describes the latest look-up only; Refresh sets it when a bounded call had to skip a listing.
  unsure_ = false;
  auto inodes = src_.PortSockets(p, port, conn);
  if (!inodes) return core::Fail(inodes.error());
  if (inodes->empty()) return false;
  return heldBySelected(*inodes, set, listing);
}

bool ownerIndex::selected(uint32_t pid, const proc& pr, const NameSet& set) const {
  return pid != self_ && pid > 4 && !pr.path.empty() && matchProcess(pr.path, set);
}

bool ownerIndex::heldBySelected(const std::vector<uint64_t>& inodes, const NameSet& set,
                                Listing listing) {
  auto held = [&](const proc& pr) {
    for (uint64_t i : inodes) {
      if (pr.inodes.count(i)) return true;
    }
    return false;
  };
  // 1. A socket we already know, if its process is still the one we read.
  for (uint64_t i : inodes) {
    auto it = inodeOwner_.find(i);
    if (it == inodeOwner_.end()) continue;
    uint32_t pid = it->second;
    // at() relies on inodeOwner_ naming only pids present in procs_, which forget ensures by
    // removing both together.
    auto& pr = procs_.at(pid);
    if (!selected(pid, pr, set)) continue;
    auto start = src_.StartTime(pid);
    // Pids are reused, so the start time is what proves this is the process that was read.
    if (start && *start == pr.start) return true;
    forget(pid);  // it exited, or its pid now names another process
  }
  // 2. The selected processes we know, read again: the socket may be newer than our copy.
  std::vector<uint32_t> gone;
  for (uint32_t pid : std::vector<uint32_t>(selectedPids(set))) {
    auto& pr = procs_.at(pid);
    auto start = src_.StartTime(pid);
    if (!start || *start != pr.start) {
      gone.push_back(pid);
      continue;
    }
    walk(pid, pr);
    if (held(pr)) return true;
  }
  // forget edits selPids_ through reconsider, so it waits until the loop is over.
  for (uint32_t pid : gone) forget(pid);
  // 3. Processes we have not met yet.
  for (uint32_t pid : Refresh(listing)) {
    auto& pr = procs_.at(pid);
    if (!selected(pid, pr, set)) continue;
    walk(pid, pr);
    if (held(pr)) return true;
  }
  return false;
}

const std::vector<uint32_t>& ownerIndex::selectedPids(const NameSet& set) {
  // The list is rebuilt only when the name set changes; between changes reconsider adjusts single
  // pids.
  if (selValid_ && set == selSet_) return selPids_;
  selSet_ = set;
  selPids_.clear();
  for (const auto& [pid, pr] : procs_) {
    if (selected(pid, pr, set)) selPids_.push_back(pid);
  }
  selValid_ = true;
  return selPids_;
}

void ownerIndex::reconsider(uint32_t pid) {
  if (!selValid_) return;
  // Removing first makes the call repeatable without listing a pid twice.
  std::erase(selPids_, pid);
  auto it = procs_.find(pid);
  if (it != procs_.end() && selected(pid, it->second, selSet_)) selPids_.push_back(pid);
}

// Returns the pids that are new or were read again, which are the ones whose match may have
// changed.
std::vector<uint32_t> ownerIndex::Refresh(Listing listing) {
  std::vector<uint32_t> fresh;
  auto last = src_.LastPid();
  auto now = std::chrono::steady_clock::now();
  // A provisional process stays unsettled however long it has been known.
  auto unsettled = [&](const proc& pr) { return pr.provisional || now - pr.metAt < young_; };
  std::erase_if(unsettled_, [&](uint32_t pid) {
    auto it = procs_.find(pid);
    return it == procs_.end() || !unsettled(it->second);
  });
  if (last && last == lastPid_ && unsettled_.empty()) return fresh;
  // Within kListGap of the last refresh a bounded caller gets nothing new, and unsure_ tells it
  // that a negative answer is not final.
  if (listing == Listing::Bounded && now - listedAt_ < kListGap) {
    unsure_ = true;
    return fresh;
  }
  listedAt_ = now;
  if (last && last == lastPid_) {
    // Nothing was created since the last listing: only the unsettled processes may have
    // changed, and their paths are read again without listing every process of the desktop.
    // (A desktop always has a few young processes; listing /proc for them on every look-up made
    // each one cost milliseconds, under the lock that the packet path waits on.)
    for (uint32_t pid : unsettled_) {
      relearn(pid, procs_.at(pid));
      fresh.push_back(pid);
    }
    return fresh;
  }
  lastPid_ = last;
  auto pids = src_.Pids();
  std::unordered_map<uint32_t, uint64_t> alive;
  for (const auto& p : pids) alive[p.pid] = p.tag;
  std::vector<uint32_t> gone;
  for (const auto& [pid, pr] : procs_) {
    auto it = alive.find(pid);
    // A different tag under the same pid means another process. Forgetting it here lets the loop
    // below learn it afresh.
    if (it == alive.end() || it->second != pr.tag) gone.push_back(pid);  // ended, or used again
  }
  for (uint32_t pid : gone) forget(pid);
  for (const auto& [pid, tag] : pids) {
    auto it = procs_.find(pid);
    if (it != procs_.end()) {
      if (!unsettled(it->second)) continue;
      // A Wine loader rewrites its command line once the program is loaded; a young process
      // may exec its program.
      relearn(pid, it->second);
      fresh.push_back(pid);
      continue;
    }
    auto start = src_.StartTime(pid);
    // Without a start time it could not be verified later, so it is left out and met again at the
    // next listing.
    if (!start) continue;
    proc pr = learn(pid, *start);
    pr.tag = tag;
    pr.metAt = now;
    // The pid may still be on the list from an earlier process that was forgotten above, hence the
    // search.
    if (unsettled(pr) && std::find(unsettled_.begin(), unsettled_.end(), pid) == unsettled_.end()) {
      unsettled_.push_back(pid);
    }
    procs_[pid] = std::move(pr);
    reconsider(pid);
    fresh.push_back(pid);
  }
  return fresh;
}

ownerIndex::proc ownerIndex::learn(uint32_t pid, uint64_t start) {
  proc pr;
  pr.start = start;
  // An unreadable path stays empty, which selected() refuses.
  if (auto path = src_.Path(pid)) pr.path = *path;
  size_t slash = pr.path.find_last_of("/\\");
  std::string_view name =
      std::string_view(pr.path).substr(slash == std::string::npos ? 0 : slash + 1);
  // A name such as "wine64-preloader" is the loader, not yet the program it will run.
  pr.provisional = name.starts_with("wine");
  return pr;
}

void ownerIndex::relearn(uint32_t pid, proc& pr) {
  // Only the path and the provisional mark are renewed; start, tag, metAt and the known inodes
  // stay.
  proc again = learn(pid, pr.start);
  pr.provisional = again.provisional;
  if (again.path == pr.path) return;
  pr.path = std::move(again.path);
  reconsider(pid);
}

void ownerIndex::walk(uint32_t pid, proc& pr) {
  for (uint64_t i : pr.inodes) {
    auto it = inodeOwner_.find(i);
    // Several processes can hold one socket and the last one walked owns the entry, so only
    // entries still naming this pid are removed.
    if (it != inodeOwner_.end() && it->second == pid) inodeOwner_.erase(it);
  }
  auto now = src_.SocketInodes(pid);
  pr.inodes = std::unordered_set<uint64_t>(now.begin(), now.end());
  for (uint64_t i : pr.inodes) inodeOwner_[i] = pid;
  pr.walked = true;
  ++walks_;
}

void ownerIndex::forget(uint32_t pid) {
  auto it = procs_.find(pid);
  if (it == procs_.end()) return;
  for (uint64_t i : it->second.inodes) {
    auto o = inodeOwner_.find(i);
    if (o != inodeOwner_.end() && o->second == pid) inodeOwner_.erase(o);
  }
  procs_.erase(it);
  // Must follow the erase: with the pid gone from procs_, reconsider only takes it off selPids_.
  reconsider(pid);
}

}  // namespace vb::capture
