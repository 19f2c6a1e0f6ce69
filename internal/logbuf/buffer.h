// Buffer: the in-memory journal. The logger writes text into it; it keeps the newest `max`
// complete lines, passes each new line to a hook (the page's "log" event) and hands out copies.
// Nothing is written to disk.
//
// Thread safety: all methods may be called from any thread. The hook runs outside the lock,
// so it may log itself; hooks for different chunks may run concurrently.
#pragma once

#include "internal/core/logger.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vb::logbuf {

class Buffer : public core::Writer {
 public:
  explicit Buffer(size_t max) : max_(max) {}

  // Always takes the whole chunk; returns its length.
  size_t WriteChunk(std::string_view chunk);
  void Write(std::string_view chunk) override { WriteChunk(chunk); }
  std::vector<std::string> Lines() const;
  void OnLine(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mu_;
  size_t max_;                     // guarded by mu_ (fixed after construction)
  std::deque<std::string> lines_;  // guarded by mu_
  std::string partial_;            // guarded by mu_
  std::shared_ptr<std::function<void(const std::string&)>> onLine_;  // guarded by mu_
};

}  // namespace vb::logbuf
