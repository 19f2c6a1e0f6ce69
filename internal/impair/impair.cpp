/*
 * Reads a path profile from text and applies it to datagrams one by one. ParseProfile fills a
 * Profile, Impairment::Decide uses it to drop a datagram or name its departure time, and DelayLine
 * keeps the bytes until then. Blackholes are checked before burst loss, and burst loss before
 * independent loss, so a dropped datagram is counted under one cause. The random draws of an
 * Impairment come from one seeded generator, so adding or moving a draw changes the decisions that
 * follow it.
 */
#include "internal/impair/impair.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vb::impair {

namespace {

// A Pareto draw can be astronomically large when the uniform draw is tiny; a datagram held for
// longer than this would only pin a delay-line slot for nothing.
constexpr Duration kMaxParetoExtra = std::chrono::seconds(10);

// The whole value must be consumed, so 1x is refused. The range test is negated as a whole because
// from_chars accepts nan, for which both comparisons are false.
core::Result<double> parseNumber(std::string_view key, std::string_view v, double lo, double hi) {
  double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || !(out >= lo && out <= hi)) {
    return core::Fail(core::Errorf("{}={}: нужно число от {} до {}", key, v, lo, hi));
  }
  return out;
}

// Digits and dots form the number and the rest is the unit: 1.5s gives 1.5 times 1e9, or
// 1,500,000,000 ns. A minus sign lands in the unit, so negative durations are refused.
core::Result<Duration> parseDuration(std::string_view key, std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) ++i;
  std::string_view num = v.substr(0, i), unit = v.substr(i);
  double scale = 0;
  if (unit == "ns") {
    scale = 1;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "s") {
    scale = 1e9;
  }
  double n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // A zero scale marks an unknown or absent unit. The limit of 1e13 ns (10,000 s) keeps the
  // rounded value well inside int64_t.
  if (scale == 0 || num.empty() || ec != std::errc() || p != num.data() + num.size() ||
      n * scale > 1e13) {
    return core::Fail(core::Errorf("{}={}: нужна длительность вида 30ms (ns, us, ms, s)", key, v));
  }
  return Duration(static_cast<int64_t>(std::llround(n * scale)));
}

// Advances x through the reference, so the four calls in the Rand constructor give different
// words, and even seed 0 avoids the all-zero state, which the generator could not leave.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

bool Profile::Clean() const {
  return Loss == 0 && BurstLoss == 0 && Delay == Duration(0) && Jitter == Duration(0) &&
         Blackholes.empty();
}

core::Result<Profile> ParseProfile(std::string_view text) {
  Profile s;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma the rest is emptied explicitly: npos + 1 wraps to 0 and would hand back the
    // same text for ever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return core::Fail(core::Errorf("{}: нужно ключ=значение", item));
    }
    std::string_view key = item.substr(0, eq), v = item.substr(eq + 1);
    if (key == "loss" || key == "burst-loss" || key == "burst-len" || key == "pareto-shape") {
      // burst-loss stops below 1 because the Impairment constructor divides by 1 - BurstLoss, and
      // pareto-shape starts above 1 because at 1 the tail has no finite mean.
      double hi = key == "loss" ? 1.0 : key == "burst-loss" ? 0.999 : 1e6;
      double lo = key == "burst-len" ? 1.0 : key == "pareto-shape" ? 1.01 : 0.0;
      auto n = parseNumber(key, v, lo, hi);
      if (!n) return core::Fail(n.error());
      (key == "loss"         ? s.Loss
       : key == "burst-loss" ? s.BurstLoss
       : key == "burst-len"  ? s.BurstLen
                             : s.ParetoShape) = *n;
    } else if (key == "delay" || key == "jitter") {
      auto d = parseDuration(key, v);
      if (!d) return core::Fail(d.error());
      (key == "delay" ? s.Delay : s.Jitter) = *d;
    } else if (key == "jitter-dist") {
      if (v == "uniform") {
        s.Kind = JitterKind::Uniform;
      } else if (v == "pareto") {
        s.Kind = JitterKind::Pareto;
      } else {
        return core::Fail(core::Errorf("jitter-dist={}: нужно uniform или pareto", v));
      }
    } else if (key == "reorder") {
      if (v != "0" && v != "1") return core::Fail(core::Errorf("reorder={}: нужно 0 или 1", v));
      s.Reorder = v == "1";
    } else if (key == "blackhole") {
      size_t dash = v.find('-');
      if (dash == std::string_view::npos) {
        return core::Fail(core::Errorf("blackhole={}: нужно НАЧАЛО-КОНЕЦ, например 10s-20s", v));
      }
      auto from = parseDuration(key, v.substr(0, dash));
      if (!from) return core::Fail(from.error());
      auto to = parseDuration(key, v.substr(dash + 1));
      if (!to) return core::Fail(to.error());
      if (*to <= *from) {
        return core::Fail(core::Errorf("blackhole={}: конец должен быть позже начала", v));
      }
      s.Blackholes.push_back({*from, *to});
    } else {
      return core::Fail(core::Errorf("неизвестный параметр {}", key));
    }
  }
  // Checked after the loop because keys may come in any order. parseNumber accepts burst-len only
  // from 1, so 0 here means it was not given.
  if (s.BurstLoss > 0 && s.BurstLen == 0) {
    return core::Fail(core::Error::New("burst-loss: нужна и burst-len (средняя длина серии)"));
  }
  return s;
}

Rand::Rand(uint64_t seed) {
  for (auto& w : s_) w = splitmix(seed);
}

uint64_t Rand::Next() {
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

Impairment::Impairment(Profile profile, uint64_t seed, TimePoint start)
    : profile_(std::move(profile)), rand_(seed), start_(start) {
  if (profile_.BurstLoss > 0) {
    // A bad state that ends with probability r per datagram lasts 1/r datagrams on average; the
    // good-to-bad probability p then makes the long-run bad share p / (p + r) equal BurstLoss.
    badToGood_ = 1.0 / std::max(1.0, profile_.BurstLen);
    // For a share of 0.05 and a length of 4, r is 0.25 and p is 0.05 · 0.25 / 0.95 ≈ 0.0132; p /
    // (p + r) is then 0.05 again.
    goodToBad_ = profile_.BurstLoss * badToGood_ / (1.0 - profile_.BurstLoss);
  }
}

Duration Impairment::delayFor() {
  Duration d = profile_.Delay;
  if (profile_.Jitter == Duration(0)) return d;
  double j = static_cast<double>(profile_.Jitter.count());
  if (profile_.Kind == JitterKind::Uniform) {
    d += Duration(static_cast<int64_t>((2 * rand_.Unit() - 1) * j));
  } else {
    // Pareto with scale xm has mean xm·a/(a−1); minus xm it is a tail starting at zero with
    // mean xm/(a−1), so xm = Jitter·(a−1) gives the asked mean extra delay.
    double a = profile_.ParetoShape;
    double u = 1.0 - rand_.Unit();  // (0, 1]
    double extra = j * (a - 1) * (std::pow(u, -1.0 / a) - 1.0);
    // Clamped as a double first, because converting a value beyond int64_t is undefined; the 10 s
    // limit applies afterwards.
    d += std::min<Duration>(kMaxParetoExtra, Duration(static_cast<int64_t>(std::min(extra, 1e15))));
  }
  // Uniform jitter larger than the delay can go negative: 5 ms with a jitter of 10 ms may draw -5
  // ms, which becomes no delay.
  return std::max(d, Duration(0));
}

std::optional<TimePoint> Impairment::Decide(TimePoint now) {
  ++counters_.Seen;
  Duration since = now - start_;
  for (const auto& b : profile_.Blackholes) {
    if (since >= b.From && since < b.To) {
      ++counters_.Blackholed;
      return std::nullopt;
    }
  }
  if (profile_.BurstLoss > 0) {
    double u = rand_.Unit();
    // The state moves first and then decides this datagram's fate. With burst-len 1 badToGood_ is
    // 1 and u is below 1, so a burst ends after one datagram.
    bad_ = bad_ ? !(u < badToGood_) : u < goodToBad_;
    if (bad_) {
      ++counters_.BurstLost;
      return std::nullopt;
    }
  }
  if (profile_.Loss > 0 && rand_.Unit() < profile_.Loss) {
    ++counters_.Lost;
    return std::nullopt;
  }
  TimePoint at = now + delayFor();
  // If one datagram leaves at 40 ms and the next is drawn for 26 ms, the next waits until 40 ms
  // too.
  if (!profile_.Reorder) at = std::max(at, lastDeparture_);
  lastDeparture_ = at;
  return at;
}

DelayLine::DelayLine(size_t slots, size_t slotBytes)
    : slotBytes_(slotBytes), storage_(slots * slotBytes), items_(slots) {
  free_.reserve(slots);
  heap_.reserve(slots);
  for (size_t i = slots; i-- > 0;) {
    items_[i].Data = storage_.data() + i * slotBytes;
    free_.push_back(static_cast<uint32_t>(i));
  }
}

bool DelayLine::less(size_t a, size_t b) const {
  const Item& x = items_[heap_[a]];
  const Item& y = items_[heap_[b]];
  return x.At != y.At ? x.At < y.At : x.Order < y.Order;
}

void DelayLine::up(size_t i) {
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!less(i, p)) break;
    std::swap(heap_[i], heap_[p]);
    i = p;
  }
}

void DelayLine::down(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && less(l, m)) m = l;
    if (r < heap_.size() && less(r, m)) m = r;
    if (m == i) return;
    std::swap(heap_[i], heap_[m]);
    i = m;
  }
}

bool DelayLine::Push(TimePoint at, std::span<const uint8_t> bytes) {
  if (free_.empty() || bytes.size() > slotBytes_) return false;
  uint32_t slot = free_.back();
  free_.pop_back();
  Item& it = items_[slot];
  it.At = at;
  it.Order = order_++;
  it.Len = static_cast<uint32_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), it.Data);
  heap_.push_back(slot);
  up(heap_.size() - 1);
  return true;
}

const DelayLine::Item* DelayLine::Due(TimePoint now) const {
  if (heap_.empty()) return nullptr;
  const Item& it = items_[heap_.front()];
  return it.At <= now ? &it : nullptr;
}

void DelayLine::Pop() {
  if (heap_.empty()) return;
  free_.push_back(heap_.front());
  // The last leaf takes the root's place and sinks; with one item this assigns it to itself and
  // leaves the heap empty.
  heap_.front() = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) down(0);
}

std::optional<TimePoint> DelayLine::Next() const {
  if (heap_.empty()) return std::nullopt;
  return items_[heap_.front()].At;
}

}  // namespace vb::impair
