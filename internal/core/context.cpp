/*
 * Implements cancellation as a tree of shared states. A child holds its parent strongly while the
 * parent knows its children weakly, so there is no ownership cycle. Explicit cancels, expired
 * deadlines and parents that end all go through the same cancel step, which records the reason
 * once, wakes waiters, then cancels children and runs callbacks with no state lock held. A single
 * background thread turns deadlines into such cancels.
 */
#include "internal/core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vb::core {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once
  std::optional<Deadline> deadline;
  std::shared_ptr<State> parent;
  uint64_t parentSlot = 0;
  // Numbers both children and callbacks, so ids start at 1 and are unique across the two maps.
  uint64_t nextID = 1;
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> after;

  void cancel(const Error& why);
};

namespace {

// One thread for the whole process fires deadlines; contexts are held weakly so an abandoned
// context does not live until its deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void add(Deadline d, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      q_.push({d, std::move(s)});
      // Started under mu_ with the first deadline, so a process that sets none has no timer
      // thread.
      if (!th_.joinable()) th_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    if (th_.joinable()) {
      th_.request_stop();
      cv_.notify_one();
      th_.join();
    }
  }

 private:
  struct Item {
    Deadline at;
    std::weak_ptr<Context::State> s;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Item& o) const { return at > o.at; }
  };
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (q_.empty()) {
        cv_.wait(lk, st, [&] { return !q_.empty(); });
        continue;
      }
      auto top = q_.top();
      if (std::chrono::steady_clock::now() < top.at) {
        // Wakes early when a nearer deadline is pushed: while waiting for one 10 s away, adding
        // one 2 s away makes the predicate true, and the loop reads the top again.
        cv_.wait_until(lk, st, top.at, [&] { return !q_.empty() && q_.top().at < top.at; });
        continue;
      }
      q_.pop();
      // Cancelling runs callbacks, and one that creates a context with a deadline calls add(),
      // which would deadlock if mu_ were still held.
      lk.unlock();
      if (auto s = top.s.lock()) s->cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  std::jthread th_;
};

}  // namespace

void Context::State::cancel(const Error& why) {
  std::map<uint64_t, std::weak_ptr<State>> kids;
  std::map<uint64_t, std::function<void()>> fns;
  std::shared_ptr<State> par;
  uint64_t slot;
  {
    std::lock_guard lk(mu);
    // The first reason stays; later cancels do nothing.
    if (err) return;
    err = why;
    // Taken out under the lock and run after it, so a callback may use this context. From here on
    // Stop() no longer finds the callback.
    kids.swap(children);
    fns.swap(after);
    par = std::move(parent);
    slot = parentSlot;
  }
  cv.notify_all();
  // Unlinks from a parent that lives on. If the parent is the one cancelling, its map is already
  // empty and the erase does nothing.
  if (par) {
    std::lock_guard lk(par->mu);
    par->children.erase(slot);
  }
  for (auto& [id, w] : kids) {
    if (auto k = w.lock()) k->cancel(why);
  }
  for (auto& [id, f] : fns) f();
}

Context::Context() = default;

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  // Deadline::max() stands for "no deadline of its own".
  return WithDeadline(parent, Deadline::max());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Deadline d) {
  auto s = std::make_shared<State>();
  std::optional<Deadline> pd = parent.GetDeadline();
  if (d != Deadline::max()) s->deadline = d;
  // The earlier deadline wins: a 1 h child of a 1 s parent reports the parent's 1 s.
  if (pd && (!s->deadline || *pd < *s->deadline)) s->deadline = pd;
  if (parent.s_) {
    std::unique_lock lk(parent.s_->mu);
    // Checking and registering under one lock leaves no gap in which the parent could be cancelled
    // without reaching this child.
    if (parent.s_->err) {
      Error e = parent.s_->err;
      lk.unlock();
      s->cancel(e);
    } else {
      uint64_t id = parent.s_->nextID++;
      parent.s_->children[id] = s;
      s->parent = parent.s_;
      s->parentSlot = id;
    }
  }
  // Only the child's own deadline is queued; an inherited one arrives through the parent's cancel.
  if (d != Deadline::max()) {
    if (std::chrono::steady_clock::now() >= d) {
      s->cancel(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::get().add(d, s);
    }
  }
  // Weak, so keeping the cancel function does not keep the context alive.
  std::weak_ptr<State> w = s;
  CancelFunc cancel = [w] {
    if (auto st = w.lock()) st->cancel(ErrCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Deadline> Context::GetDeadline() const {
  if (!s_) return std::nullopt;
  // Read without the lock because the deadline is set before the context is handed out and does
  // not change afterwards.
  return s_->deadline;
}

bool Context::Wait(Duration timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return static_cast<bool>(s_->err); });
}

void Context::WaitDone() const {
  if (!s_) {
    // Background never ends; a caller that waits on it waits forever, as it asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
}

AfterFuncStop Context::AfterFunc(std::function<void()> f) const {
  if (!s_) return AfterFuncStop();
  std::unique_lock lk(s_->mu);
  if (s_->err) {
    // The mutex is not recursive, so f could not even call Done() on this context with it held.
    lk.unlock();
    f();
    return AfterFuncStop();
  }
  uint64_t id = s_->nextID++;
  s_->after[id] = std::move(f);
  return AfterFuncStop(s_, id);
}

bool AfterFuncStop::Stop() {
  auto s = std::static_pointer_cast<Context::State>(ctx_);
  if (!s) return false;
  std::lock_guard lk(s->mu);
  // False also when cancel has already taken the callback, which may still be running on another
  // thread: Stop() does not wait for it.
  return s->after.erase(id_) > 0;
}

}  // namespace vb::core
