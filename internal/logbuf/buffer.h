// Buffer: the in-memory journal. The logger writes text into it; it keeps the newest `max`
// complete lines, passes each new line to a hook (the page's "log" event) and hands out copies.
// Nothing is written to disk.
//
// Every complete line gets the next sequence number (from 1, never reused), so a reader that
// both hears lines through the hook and reads the kept ones (the page after it (re)connects)
// knows which it has: a line numbered at or below the last one it holds is a repeat.
//
// Thread safety: all methods may be called from any thread. The hook runs outside the lock, so
// it may log itself; lines reach it one at a time in the order of their numbers, whichever
// thread wrote them (the thread that finds nobody delivering delivers until nothing is left).
#pragma once

#include "internal/core/logger.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vb::logbuf {

// One complete journal line and its sequence number.
struct Entry {
  uint64_t Seq = 0;
  std::string Line;
  bool operator==(const Entry&) const = default;
};

class Buffer : public core::Writer {
 public:
  using Hook = std::function<void(const Entry&)>;

  explicit Buffer(size_t max) : max_(max) {}

  // Always takes the whole chunk; returns its length.
  size_t WriteChunk(std::string_view chunk);
  void Write(std::string_view chunk) override { WriteChunk(chunk); }
  // The kept lines, oldest first.
  std::vector<std::string> Lines() const;
  // The same with their numbers.
  std::vector<Entry> Entries() const;
  // Lines written from now on go to `hook`; none (null) stops the delivery, and lines waiting
  // for the previous hook are dropped.
  void OnLine(Hook hook);

 private:
  mutable std::mutex mu_;
  size_t max_;                  // guarded by mu_ (fixed after construction)
  std::deque<Entry> lines_;     // guarded by mu_
  std::string partial_;         // guarded by mu_
  uint64_t seq_ = 0;            // guarded by mu_: the number of the last complete line
  std::shared_ptr<Hook> hook_;  // guarded by mu_
  std::deque<Entry> pending_;   // guarded by mu_: lines the hook has not seen yet
  bool delivering_ = false;     // guarded by mu_: a thread is handing pending_ to the hook
};

}  // namespace vb::logbuf
