// pingRing: the last 30 pings of one path — their send stamps and whether each was answered.
// The loss figure and the "unknown pong" check come from it.
//
// Stamps are the client's mono time (nanoseconds since creation plus one), so 0 marks an empty
// slot. Thread safety: every method takes the ring's own mutex; pings are recorded on the timer
// thread and acknowledged on any receive thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace vb::tunnel {

class pingRing {
 public:
  static constexpr int kSlots = 30;

  // Records a ping sent at t, overwriting the oldest slot.
  void sent(int64_t t);
  // Marks the first unanswered slot holding exactly t; false when there is none (an unknown,
  // overwritten or already answered ping).
  bool ack(int64_t t);
  // Share of unanswered pings among those sent at or before cutoff; 0 when there are none.
  double loss(int64_t cutoff) const;

 private:
  mutable std::mutex mu;
  std::array<int64_t, kSlots> sentAt{};  // guarded by mu
  std::array<bool, kSlots> acked{};      // guarded by mu
  int next = 0;                          // guarded by mu
};

}  // namespace vb::tunnel
