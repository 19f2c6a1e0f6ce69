// The impairment model of vorna-impair: what a bad network path does to the datagrams that
// cross it in one direction — random loss, bursty loss, a scripted dead window, a fixed delay
// and jitter — decided per datagram from a seeded generator, so that a run with the same seed
// and the same arrival times makes the same decisions.
//
//   impair::Profile s = *impair::ParseProfile("loss=0.02,delay=30ms,jitter=10ms");
//   impair::Impairment down(s, /*seed=*/7, start);
//   impair::DelayLine line(4096, 2048);
//   if (auto at = down.Decide(now)) line.Push(*at, bytes);   // nullopt: dropped
//   while (auto* d = line.Due(now)) { send(d->Bytes()); line.Pop(); }
//
// Thread safety: none; each direction of a forwarder is driven by one thread.
// Memory: Impairment holds no heap memory after construction (the blackhole list is copied
// once); DelayLine allocates all its slots up front, so nothing is allocated per datagram.
#pragma once

#include "internal/core/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vb::impair {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

enum class JitterKind { Uniform, Pareto };

// The path is dead (every datagram dropped) for From <= t - start < To.
struct Blackhole {
  Duration From{0}, To{0};
};

// One direction's impairment. Zero values mean "no such impairment".
struct Profile {
  double Loss = 0;       // independent random loss, 0 … 1
  double BurstLoss = 0;  // long-run share lost in Gilbert–Elliott bursts, 0 … <1
  double BurstLen = 0;   // mean length of a loss burst in datagrams (>= 1 when BurstLoss > 0)
  Duration Delay{0};     // added to every datagram
  // Uniform: Delay ± Jitter, evenly spread (never below zero). Pareto: Delay plus a
  // Pareto-tailed extra whose mean is Jitter — mostly small, now and then very late.
  Duration Jitter{0};
  JitterKind Kind = JitterKind::Uniform;
  double ParetoShape = 3;  // tail index of the Pareto extra (> 1; smaller = heavier tail)
  // Without reordering a datagram never leaves before the one that arrived ahead of it (it
  // waits behind it, as on a single queue); with it, each leaves at its own time.
  bool Reorder = false;
  std::vector<Blackhole> Blackholes;

  bool Clean() const;
};

// "loss=0.02,burst-loss=0.05,burst-len=4,delay=30ms,jitter=10ms,jitter-dist=pareto,
// pareto-shape=2.5,reorder=1,blackhole=10s-20s,blackhole=40s-41s"; the empty text is a clean
// path. Durations take ns, us, ms or s. Errors are Russian and name the bad item.
core::Result<Profile> ParseProfile(std::string_view text);

// A small, fast, seedable generator (xoshiro256**): per-datagram decisions cost a few
// nanoseconds, and the sequence is the same on every machine for the same seed.
class Rand {
 public:
  explicit Rand(uint64_t seed);
  uint64_t Next();
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t s_[4];
};

// Counts of what one direction did with the datagrams it saw.
struct Counters {
  uint64_t Seen = 0;
  uint64_t Lost = 0;       // independent random loss
  uint64_t BurstLost = 0;  // Gilbert–Elliott bad state
  uint64_t Blackholed = 0;
  uint64_t Overflow = 0;  // the delay line was full (counted by the forwarder)
  uint64_t Sent = 0;      // counted by the forwarder
};

class Impairment {
 public:
  Impairment(Profile profile, uint64_t seed, TimePoint start);

  // The time at which a datagram arriving at `now` leaves, or nullopt when it is dropped.
  // `now` must not go backwards between calls.
  std::optional<TimePoint> Decide(TimePoint now);
  // Moves the moment that blackhole windows count from (a forwarder starts them when it runs).
  void SetStart(TimePoint start) { start_ = start; }

  Counters& Counts() { return counters_; }
  const Counters& Counts() const { return counters_; }

 private:
  Duration delayFor();

  Profile profile_;
  Rand rand_;
  TimePoint start_;
  bool bad_ = false;  // Gilbert–Elliott state
  double goodToBad_ = 0, badToGood_ = 0;
  TimePoint lastDeparture_{};
  Counters counters_;
};

// Datagrams waiting for their departure time: a fixed pool of equal slots ordered by a binary
// heap on (departure, arrival order), so equal times leave in arrival order.
class DelayLine {
 public:
  DelayLine(size_t slots, size_t slotBytes);

  struct Item {
    TimePoint At;
    uint64_t Order;
    uint32_t Len;
    uint8_t* Data;
    std::span<const uint8_t> Bytes() const { return {Data, Len}; }
  };

  // False when the line is full or the datagram is longer than a slot (nothing is stored).
  bool Push(TimePoint at, std::span<const uint8_t> bytes);
  // The earliest item when it is due at `now`, else nullptr. Valid until the next Push/Pop.
  const Item* Due(TimePoint now) const;
  void Pop();
  std::optional<TimePoint> Next() const;
  size_t Size() const { return heap_.size(); }
  size_t SlotBytes() const { return slotBytes_; }

 private:
  bool less(size_t a, size_t b) const;
  void up(size_t i);
  void down(size_t i);

  size_t slotBytes_;
  std::vector<uint8_t> storage_;
  std::vector<Item> items_;     // one per slot
  std::vector<uint32_t> free_;  // free slot numbers (a stack)
  std::vector<uint32_t> heap_;  // slot numbers, heap-ordered (capacity reserved up front)
  uint64_t order_ = 0;
};

}  // namespace vb::impair
