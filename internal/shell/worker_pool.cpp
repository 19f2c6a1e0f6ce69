#include "internal/shell/worker_pool.h"

namespace vb::shell {

WorkerPool::WorkerPool(size_t max) : max_(max == 0 ? 1 : max) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  if (stop_) return false;
  q_.push_back(std::move(task));
  // Compare with the idle count rather than "is anyone idle": a woken thread stays counted
  // as idle until it runs, and two quick calls must not both land on it.
  if (q_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    dropped.swap(q_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
    --idle_;
    if (stop_) return;
    auto task = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // release what it captured before taking the lock again
    lk.lock();
  }
}

}  // namespace vb::shell
