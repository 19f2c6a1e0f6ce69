// HashPool: password hashing (Argon2id, ~150 ms of a core each) on threads of its own, so a wave
// of sign-ins cannot take the server's workers from everyone else's requests.
//
//   HashPool pool(HashPool::DefaultThreads(), 4);
//   auto hash = pool.Run([&] { return HashPassword(p, cost); }, req.ClientGone);
//   if (!hash && hash.error().is(ErrHashBusy)) return busy();   // 503 + Retry-After
//
// At most `threads` hashes run and `queue` wait; a call beyond that is refused at once
// (ErrHashBusy) rather than queued without end. A waiting call whose client has gone
// (gone() true when its turn comes) is dropped unrun (ErrClientGone).
// Thread safety: Run may be called from any thread; it blocks the caller until done.
#pragma once

#include "internal/core/error.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vb::backend {

extern const core::Error ErrHashBusy;
extern const core::Error ErrClientGone;

class HashPool {
 public:
  // One thread fewer than the machine's cores (at least one): one core stays for the rest.
  static int DefaultThreads();

  HashPool(int threads, size_t queue);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  template <class T>
  core::Result<T> Run(const std::function<T()>& fn, const std::function<bool()>& gone = {}) {
    std::optional<T> out;
    if (core::Error e = run([&] { out.emplace(fn()); }, gone)) return core::Fail(e);
    return std::move(*out);
  }
  // Jobs run to the end since start, and calls waiting for a thread now (tests).
  size_t Ran() const;
  size_t Waiting() const;

 private:
  struct job {
    std::function<void()> fn;
    std::function<bool()> gone;
    bool started = false;  // a worker took it: its caller waits for the end, even at shutdown
    bool done = false;
    bool dropped = false;
  };
  core::Error run(std::function<void()> fn, const std::function<bool()>& gone);
  void loop();

  const size_t threads_, queue_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<job>> waiting_;  // guarded by mu_
  size_t running_ = 0;                        // guarded by mu_
  size_t ran_ = 0;                            // guarded by mu_
  size_t callers_ = 0;                        // guarded by mu_: inside run(), so still using us
  bool stop_ = false;                         // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace vb::backend
