#include "internal/logbuf/buffer.h"

namespace vb::logbuf {

size_t Buffer::WriteChunk(std::string_view chunk) {
  if (chunk.empty()) return 0;
  std::vector<std::string> fresh;
  std::shared_ptr<std::function<void(const std::string&)>> hook;
  {
    std::lock_guard lk(mu_);
    size_t start = 0;
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] != '\n') continue;
      partial_.append(chunk.substr(start, i - start));
      fresh.push_back(std::move(partial_));
      partial_.clear();
      start = i + 1;
    }
    partial_.append(chunk.substr(start));
    for (const auto& l : fresh) lines_.push_back(l);
    while (lines_.size() > max_) lines_.pop_front();
    hook = onLine_;
  }
  if (hook && *hook) {
    for (const auto& l : fresh) (*hook)(l);
  }
  return chunk.size();
}

std::vector<std::string> Buffer::Lines() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

void Buffer::OnLine(std::function<void(const std::string&)> hook) {
  auto h =
      hook ? std::make_shared<std::function<void(const std::string&)>>(std::move(hook)) : nullptr;
  std::lock_guard lk(mu_);
  onLine_ = std::move(h);
}

}  // namespace vb::logbuf
