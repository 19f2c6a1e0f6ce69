#include "internal/backend/hash_pool.h"

#include <algorithm>

namespace vb::backend {

const core::Error ErrHashBusy = core::Error::New("пароли: очередь полна");
const core::Error ErrClientGone = core::Error::New("клиент ушёл");

int HashPool::DefaultThreads() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
}

HashPool::HashPool(int threads, size_t queue)
    : threads_(static_cast<size_t>(std::max(1, threads))), queue_(queue) {
  for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { loop(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  workers_.clear();  // joins; callers still waiting are woken by stop_
  // A caller woken by the last job still has to leave run(), which uses this object.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return callers_ == 0; });
}

size_t HashPool::Ran() const {
  std::lock_guard lk(mu_);
  return ran_;
}

size_t HashPool::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

core::Error HashPool::run(std::function<void()> fn, const std::function<bool()>& gone) {
  auto j = std::make_shared<job>();
  j->fn = std::move(fn);
  j->gone = gone;
  std::unique_lock lk(mu_);
  // SECURITY: a bounded wait: beyond the running hashes and the queue, a call is refused now.
  if (stop_ || waiting_.size() + running_ >= threads_ + queue_) return ErrHashBusy;
  waiting_.push_back(j);
  ++callers_;
  cv_.notify_all();
  // A job a worker has begun writes into this caller's frame: only one still waiting is left
  // behind when the pool stops.
  cv_.wait(lk, [&] { return j->done || (stop_ && !j->started); });
  --callers_;
  cv_.notify_all();
  if (!j->done) return ErrHashBusy;
  return j->dropped ? ErrClientGone : core::Error{};
}

void HashPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    auto j = waiting_.front();
    waiting_.pop_front();
    j->started = true;
    ++running_;
    lk.unlock();
    // A client that gave up while waiting is not worth ~150 ms of a core.
    bool gone = j->gone && j->gone();
    if (!gone) j->fn();
    lk.lock();
    --running_;
    if (!gone) ++ran_;
    j->dropped = gone;
    j->done = true;
    cv_.notify_all();
  }
}

}  // namespace vb::backend
