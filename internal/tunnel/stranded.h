// StrandWatch: whether a tunnel is stranded — no path has answered (a pong or game data) for
// DeadAfter — and when that ends. A game keeps sending into a stranded tunnel and hears nothing
// back, so the controller must learn of it, tell the user and move the game elsewhere.
//
//   StrandWatch w({.DeadAfter = 3s, .Hold = 2s, .MaxGap = 1500ms}, now);
//   w.Answer(now, /*data=*/false);       // a pong on any path
//   if (w.Tick(now) == StrandWatch::Change::Stranded) ...   // at or after w.NextCheck()
//
// Rules, chosen so that a flaky exit does not flap the state:
//  - a stranding starts once the silence has lasted DeadAfter (counted from the last answer,
//    or from the start when nothing ever answered);
//  - game data answered on any path ends it at once: the exit plainly carries the game again;
//  - pongs alone end it only once they have kept coming for Hold, no two of them further
//    apart than MaxGap (an exit answering one ping in three never qualifies).
// Times are the caller's monotonic nanoseconds.
//
// Thread safety: none of its own; the tunnel client calls it under one mutex.
#pragma once

#include <chrono>
#include <cstdint>

namespace vb::tunnel {

class StrandWatch {
 public:
  struct Config {
    std::chrono::nanoseconds DeadAfter{std::chrono::seconds(3)};
    std::chrono::nanoseconds Hold{std::chrono::seconds(2)};
    std::chrono::nanoseconds MaxGap{std::chrono::milliseconds(1500)};
  };
  enum class Change { None, Stranded, Recovered };

  StrandWatch(Config c, int64_t start);

  // An answer at `now`: a pong (data false) or game data (true).
  Change Answer(int64_t now, bool data);
  // Time has passed without a call to Answer: strands after DeadAfter of silence, drops a
  // recovery whose pongs stopped.
  Change Tick(int64_t now);
  // When Tick has something to decide next, even with no answer in between.
  int64_t NextCheck() const;

  bool Stranded() const { return stranded_; }
  // When the current stranding was noticed; 0 while not stranded.
  int64_t Since() const { return stranded_ ? since_ : 0; }
  // The last answer seen (the start when none).
  int64_t LastAnswer() const { return last_; }

 private:
  int64_t deadAfter_, hold_, maxGap_;
  int64_t last_;
  bool stranded_ = false;
  int64_t since_ = 0;
  int64_t recovering_ = 0;  // first pong of the current recovery streak; 0: none
};

}  // namespace vb::tunnel
