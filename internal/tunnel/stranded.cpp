/*
 * Answer and Tick drive one state: silence measured from last_ strands it, and game data or a pong
 * streak begun at recovering_ ends that. NextCheck names the next time Tick can decide something.
 */
#include "internal/tunnel/stranded.h"

#include <algorithm>

namespace vb::tunnel {

StrandWatch::StrandWatch(Config c, int64_t start)
    : deadAfter_(c.DeadAfter.count()),
      hold_(c.Hold.count()),
      maxGap_(c.MaxGap.count()),
      last_(start) {}

StrandWatch::Change StrandWatch::Answer(int64_t now, bool data) {
  const int64_t prev = last_;
  last_ = std::max(last_, now);
  if (!stranded_) return Change::None;
  if (data) {
    stranded_ = false;
    recovering_ = 0;
    return Change::Recovered;
  }
  // Measured from prev because last_ has already moved: pongs at 10,000 and 11,700 ms restart a
  // 1,500 ms MaxGap streak at 11,700.
  if (recovering_ == 0 || now - prev >= maxGap_) recovering_ = now;
  if (now - recovering_ >= hold_) {
    stranded_ = false;
    recovering_ = 0;
    return Change::Recovered;
  }
  return Change::None;
}

StrandWatch::Change StrandWatch::Tick(int64_t now) {
  if (!stranded_) {
    if (now - last_ < deadAfter_) return Change::None;
    stranded_ = true;
    since_ = now;
    recovering_ = 0;
    return Change::Stranded;
  }
  if (recovering_ == 0) return Change::None;
  // Tested before the hold, so a late Tick drops a streak gone quiet instead of reporting
  // recovery.
  if (now - last_ >= maxGap_) {
    recovering_ = 0;  // the pongs stopped again: the next one starts a new streak
    return Change::None;
  }
  if (now - recovering_ >= hold_) {
    stranded_ = false;
    recovering_ = 0;
    return Change::Recovered;
  }
  return Change::None;
}

int64_t StrandWatch::NextCheck() const {
  if (!stranded_) return last_ + deadAfter_;
  if (recovering_ == 0) return 0;
  return std::min(recovering_ + hold_, last_ + maxGap_);
}

}  // namespace vb::tunnel
