/*
 * Hands out the context for background work, sends page events to the host and runs tasks on
 * threads that are joined later. attach publishes the context before the host, and emit drops
 * events while there is no host. go and waitTasks share one task list; work handed to Deps::spawn
 * is not in it, so waitTasks does not wait for it.
 */
#include "cmd/gui/runtime.h"

namespace vb::gui {

// clock_ is initialised from the member deps_, since the parameter has been moved from by then;
// deps_ must stay declared before it.
Runtime::Runtime(core::Logger log, Deps deps)
    : log_(std::move(log)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : core::SystemClock()) {}

Runtime::~Runtime() { waitTasks(); }

core::Context Runtime::attach(const core::Context& shellCtx, Host* host) {
  core::Context c;
  {
    std::lock_guard lk(ctxMu_);
    auto [child, cancel] = core::Context::WithCancel(shellCtx);
    ctx_ = child;
    cancel_ = cancel;
    c = child;
  }
  host_.store(host);
  return c;
}

void Runtime::cancel() {
  std::lock_guard lk(ctxMu_);
  if (cancel_) cancel_();
}

void Runtime::detach() { host_.store(nullptr); }

core::Context Runtime::ctx() {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

void Runtime::emit(const std::string& event, const json& payload) {
  // Loaded once, so a detach between the test and the call cannot turn h into null.
  if (Host* h = host_.load()) h->Emit(event, payload);
}

void Runtime::emitState() {
  if (!host_.load() || !state_) return;
  emit("account", json(state_()));
}

core::WallTime Runtime::wallNow() const {
  return deps_.wallNow ? deps_.wallNow() : std::chrono::system_clock::now();
}

int64_t Runtime::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch())
      .count();
}

void Runtime::go(const char* name, std::function<void()> fn) {
  if (deps_.spawn) {
    deps_.spawn(name, std::move(fn));
    return;
  }
  // Declared before the lock guard and so destroyed after it: the joins run with tasksMu_
  // released.
  std::list<Task> finished;
  std::lock_guard lk(tasksMu_);
  // Finished tasks are joined as new ones come, so the list stays short over a long run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      // Taken before the splice, after which `it` walks the other list.
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  // `finished` joins here; those threads have already returned.
}

void Runtime::waitTasks() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(tasksMu_);
      if (tasks_.empty()) return;
      // Swapped out so that the joins run unlocked; a task calling go meanwhile needs tasksMu_.
      all.swap(tasks_);
    }
    all.clear();  // joins; a task may have started another meanwhile, hence the loop
  }
}

}  // namespace vb::gui
