#include "internal/logbuf/buffer.h"

namespace vb::logbuf {

size_t Buffer::WriteChunk(std::string_view chunk) {
  if (chunk.empty()) return 0;
  std::unique_lock lk(mu_);
  size_t start = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (chunk[i] != '\n') continue;
    partial_.append(chunk.substr(start, i - start));
    Entry e{++seq_, std::move(partial_)};
    partial_.clear();
    if (hook_) pending_.push_back(e);
    lines_.push_back(std::move(e));
    start = i + 1;
  }
  partial_.append(chunk.substr(start));
  while (lines_.size() > max_) lines_.pop_front();
  // A hook that cannot keep up loses its oldest lines rather than growing without bound; they
  // are still in the buffer for a reader that notices the gap in the numbers.
  while (pending_.size() > max_) pending_.pop_front();
  if (delivering_) return chunk.size();  // the delivering thread takes these too, in order
  delivering_ = true;
  while (!pending_.empty()) {
    Entry e = std::move(pending_.front());
    pending_.pop_front();
    std::shared_ptr<Hook> hook = hook_;
    lk.unlock();
    if (hook && *hook) (*hook)(e);
    lk.lock();
  }
  delivering_ = false;
  return chunk.size();
}

std::vector<std::string> Buffer::Lines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& e : lines_) out.push_back(e.Line);
  return out;
}

std::vector<Entry> Buffer::Entries() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

void Buffer::OnLine(Hook hook) {
  auto h = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
  std::lock_guard lk(mu_);
  hook_ = std::move(h);
  pending_.clear();
}

}  // namespace vb::logbuf
