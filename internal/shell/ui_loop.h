// UiLoop: hands work to the one thread that owns the window (the thread inside Shell::Run).
//
// GTK may only be touched from that thread, yet the controller calls window operations from
// worker threads, the tray and its own background tasks. Those calls are queued here and run
// by the loop thread; a call made on the loop thread itself runs at once (so a hook or a tray
// callback that shows the window does not wait for itself).
//
// Internal to the shell. Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vb::shell {

class UiLoop : public std::enable_shared_from_this<UiLoop> {
 public:
  // The calling thread becomes the loop thread; `wake` makes that thread call Drain soon
  // (empty: the headless loop's own wake-up). Tasks posted earlier are run on the first Drain.
  void Begin(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    owner_ = std::this_thread::get_id();
    wake_ = std::move(wake);
    if (!q_.empty()) WakeLocked();
  }

  // No more tasks: queued ones are dropped, so callers waiting in Call get nothing.
  void End() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      dropped.swap(q_);
      wake_ = nullptr;
    }
    cv_.notify_all();
  }

  bool OnLoopThread() const {
    std::lock_guard lk(mu_);
    return owner_ == std::this_thread::get_id() && !ended_;
  }

  // Queues a task; false once the loop has ended.
  bool Post(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    q_.push_back(std::move(task));
    WakeLocked();
    return true;
  }

  // Runs now on the loop thread, else queues.
  void Do(std::function<void()> task) {
    if (OnLoopThread()) {
      task();
    } else {
      Post(std::move(task));
    }
  }

  // Runs f on the loop thread and returns its value; nullopt when the loop ended first.
  template <class T>
  std::optional<T> Call(std::function<T()> f) {
    if (OnLoopThread()) return f();
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    if (!Post([p, f = std::move(f)] { p->set_value(f()); })) return std::nullopt;
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped by End
    }
  }

  // Runs queued tasks; loop thread only.
  void Drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lk(mu_);
        if (q_.empty()) {
          pendingWake_ = false;
          return;
        }
        task = std::move(q_.front());
        q_.pop_front();
      }
      task();
    }
  }

  // The headless loop: runs tasks until StopHeadless.
  void RunHeadless() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || ended_ || !q_.empty(); });
      if (stop_ || ended_) return;
      lk.unlock();
      Drain();
      lk.lock();
    }
  }
  void StopHeadless() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  void WakeLocked() {
    if (wake_) {
      // One wake-up covers every task queued before the Drain it causes.
      if (!pendingWake_) {
        pendingWake_ = true;
        wake_();
      }
    } else {
      cv_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  std::function<void()> wake_;           // guarded by mu_
  std::thread::id owner_;                // guarded by mu_
  bool ended_ = false;                   // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  bool pendingWake_ = false;             // guarded by mu_
};

}  // namespace vb::shell
