// awakeKeeper: keeps a CPU from sinking into deep idle while a game plays.
//
// Every round trip of a captured datagram wakes sleeping threads: ours (the capture thread for
// the game's packet, a path's receive thread for the reply) and the relay's. When the CPU a
// thread is woken on has gone deep idle (a laptop's deepest C-state, or a virtual CPU its host
// has put to sleep), the wake-up alone takes from a hundred microseconds to several
// milliseconds. At a game's rate, one packet every 8 to 30 ms, every CPU has time to sink that
// deep between two packets, so this cost lands on a few percent of round trips: the game's
// p99. Measured on a 2-CPU virtual machine at 100 datagrams/s (bench/capture_e2e.sh): p99
// 6 ms without, under 1 ms with a thread ticking every 100 µs.
//
// The keeper is that thread. It ticks every `period` while game traffic flows and for
// `idleAfter` after the last Touch, then parks until the next one, so an idle game (menus, a
// closed match) and every other program cost nothing.
//
//   awakeKeeper k(std::chrono::microseconds(100), std::chrono::seconds(2));
//   k.Start();
//   k.Touch();   // from the packet path: two atomic operations, no lock unless parked
//   k.Stop();    // joins; also done by the destructor
//
// Thread safety: Touch from any thread; Start and Stop from one owner thread.
#pragma once

#include "internal/core/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vb::capture {

class awakeKeeper {
 public:
  // A zero period turns the keeper off: Start starts nothing.
  awakeKeeper(core::Duration period, core::Duration idleAfter);
  ~awakeKeeper();
  awakeKeeper(const awakeKeeper&) = delete;
  awakeKeeper& operator=(const awakeKeeper&) = delete;

  void Start();
  void Stop();
  // Game traffic passed now.
  void Touch();

  // Ticks so far and whether the thread is parked; for tests.
  uint64_t Ticks() const { return ticks_.load(std::memory_order_relaxed); }
  bool Parked() const { return parked_.load(); }

 private:
  static int64_t nowNs();
  void loop(std::stop_token st);

  core::Duration period_;
  int64_t idleNs_;
  std::atomic<int64_t> last_{0};  // steady-clock ns of the last Touch; 0: none yet
  // Dekker pair with last_: the thread publishes parked_ before it looks at last_ a final
  // time, Touch publishes last_ before it looks at parked_, so one of them sees the other.
  std::atomic<bool> parked_{false};
  std::atomic<uint64_t> ticks_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool touched_ = false;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace vb::capture
