// WorkerPool: the threads that run the bridge's bound methods.
//
// Threads start on demand up to a limit, so a call never waits behind a slow one while the
// limit is not reached; they are kept until Stop.
//
//   WorkerPool pool(16);
//   if (!pool.Submit([] { RunCall(); })) { /* stopped: answer nothing */ }
//   pool.Stop();  // drops queued tasks, waits for running ones, joins every thread
//
// Internal to the shell. Thread safety: Submit and Stop from any thread, but never Stop from
// inside a task (it would wait for itself). Ownership: a task is destroyed (and what it
// captured released) on its worker thread right after it ran, or by Stop when dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vb::shell {

class WorkerPool {
 public:
  // A limit of 0 counts as 1.
  explicit WorkerPool(size_t max);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false after Stop (the task is not run).
  bool Submit(std::function<void()> task);

  // Drops queued tasks, waits for running ones and joins every thread. Idempotent.
  void Stop();

 private:
  void loop();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  std::vector<std::jthread> threads_;    // guarded by mu_
  size_t idle_ = 0;                      // guarded by mu_
  bool stop_ = false;                    // guarded by mu_
};

}  // namespace vb::shell
