// LogCapture: a log Writer that keeps everything written to it, for tests that check which
// lines a component logged (hand it to a Logger, then ask Has / CountOf).
// Thread safety: Write, Text, Has and CountOf may be called from any thread.
#pragma once

#include "internal/core/logger.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace vb::core {

class LogCapture : public Writer {
 public:
  void Write(std::string_view chunk) override {
    std::lock_guard lk(mu_);
    text_.append(chunk);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(std::string_view needle) const { return CountOf(needle) > 0; }
  // Every position where `needle` starts counts, overlapping ones included.
  size_t CountOf(std::string_view needle) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace vb::core
