// Context: cancellation and deadlines handed down a call tree.
//
//   auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
//   while (!ctx.Done()) { ... }          // poll
//   ctx.Wait(100ms);                      // sleep that a cancel cuts short
//   auto stop = ctx.AfterFunc([&] { sock.shutdown(); });  // wake a blocked read on cancel
//
// A cancelled parent cancels its children; cancelling a child leaves the parent alone.
// Err() is empty until done, then ErrCanceled or ErrDeadlineExceeded.
// AfterFunc callbacks run on the thread that cancels (or at once, on the caller's thread, when
// the context is already done); they must be short and must not wait for that thread.
// Thread safety: every method may be called from any thread.
#pragma once

#include "internal/core/error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vb::core {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

using Duration = std::chrono::nanoseconds;
using Deadline = std::chrono::steady_clock::time_point;

class Context;
using CancelFunc = std::function<void()>;

// Handle of an AfterFunc registration. Stop() unregisters; it returns true when the callback
// had not run yet (and now never will).
class AfterFuncStop {
 public:
  AfterFuncStop() = default;
  bool Stop();

 private:
  friend class Context;
  struct State;
  AfterFuncStop(std::shared_ptr<void> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::shared_ptr<void> ctx_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never done. A default-constructed Context is Background too.
  Context();
  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline d);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

  bool Done() const;
  Error Err() const;
  std::optional<Deadline> GetDeadline() const;

  // Blocks until done or until `timeout` passes; true when done.
  bool Wait(Duration timeout) const;
  // Blocks until done.
  void WaitDone() const;

  [[nodiscard]] AfterFuncStop AfterFunc(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null for Background
};

}  // namespace vb::core
