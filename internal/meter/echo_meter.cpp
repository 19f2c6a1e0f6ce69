#include "internal/meter/echo_meter.h"

#include "internal/core/bytes.h"
#include "internal/core/rand.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace vb::meter {

namespace {

// A closed loop that has had no echo for this many loss waits in a row gives up.
constexpr int kDeadAfterWaits = 10;

double percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

nlohmann::ordered_json ToJSON(const EchoResult& r) {
  auto round1 = [](double v) { return std::round(v * 10) / 10; };
  nlohmann::ordered_json j;
  j["sent"] = r.Sent;
  j["received"] = r.Received;
  j["repeated"] = r.Repeated;
  j["p50_us"] = round1(r.P50us);
  j["p95_us"] = round1(r.P95us);
  j["p99_us"] = round1(r.P99us);
  j["p999_us"] = round1(r.P999us);
  j["max_us"] = round1(r.MaxUs);
  j["jitter_us"] = round1(r.JitterUs);
  j["longest_loss_run"] = r.LongestLossRun;
  j["seconds"] = std::round(r.Seconds * 1000) / 1000;
  j["rate"] = std::round(r.Rate);
  return j;
}

void Summarize(std::span<const int64_t> rttNs, EchoResult& r) {
  std::vector<int64_t> rtts;
  rtts.reserve(rttNs.size());
  double jitter = 0;
  uint64_t run = 0;
  r.LongestLossRun = 0;
  for (int64_t v : rttNs) {
    if (v < 0) {
      r.LongestLossRun = std::max(r.LongestLossRun, ++run);
      continue;
    }
    run = 0;
    if (!rtts.empty()) jitter += (std::abs(static_cast<double>(v - rtts.back())) - jitter) / 16;
    rtts.push_back(v);
  }
  r.JitterUs = jitter / 1000.0;
  std::sort(rtts.begin(), rtts.end());
  r.P50us = percentile(rtts, 0.50);
  r.P95us = percentile(rtts, 0.95);
  r.P99us = percentile(rtts, 0.99);
  r.P999us = percentile(rtts, 0.999);
  r.MaxUs = rtts.empty() ? 0 : static_cast<double>(rtts.back()) / 1000.0;
}

core::Error EchoMeter::CheckSize(size_t size) {
  if (size < kMinSize) return core::Error::New("--size: не меньше 24 байт");
  if (size > 65000) return core::Error::New("--size: не больше 65000 байт");
  return {};
}

EchoMeter::EchoMeter(size_t count, size_t size, int window, std::chrono::milliseconds lossWait)
    : count_(count),
      size_(std::max(size, kMinSize)),
      window_(std::max(window, 1)),
      lossWait_(lossWait),
      runID_(core::RandU64()),
      epoch_(std::chrono::steady_clock::now()),
      rtt_(count),
      buf_(size_, 0) {
  for (auto& r : rtt_) r.store(-1, std::memory_order_relaxed);
}

int64_t EchoMeter::nowNs() const { return (std::chrono::steady_clock::now() - epoch_).count(); }

void EchoMeter::Received(protocol::View p) {
  if (p.size() < kMinSize || core::LoadBE64(p.data()) != runID_) return;
  uint64_t idx = core::LoadBE64(p.data() + 8);
  if (idx >= count_) return;
  int64_t now = nowNs();
  int64_t rtt = now - static_cast<int64_t>(core::LoadBE64(p.data() + 16));
  int64_t expect = -1;
  if (!rtt_[idx].compare_exchange_strong(expect, std::max<int64_t>(rtt, 0))) {
    repeated_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  lastEcho_.store(now, std::memory_order_relaxed);
  got_.fetch_add(1);
  // Dekker pair with Run: either Run sees the new count, or this sees it waiting.
  if (waiting_.load()) {
    std::lock_guard lk(mu_);
    cv_.notify_one();
  }
}

EchoResult EchoMeter::Run(const core::Context& ctx, const SendFunc& send, double rate,
                          std::chrono::milliseconds linger) {
  core::StoreBE64(buf_.data(), runID_);
  const int64_t start = nowNs();
  const double gapNs = rate > 0 ? 1e9 / rate : 0;
  uint64_t written = 0;
  uint64_t forgiven = 0;  // datagrams given up on by the closed loop
  int idle = 0;           // the closed loop's loss waits in a row without a single echo
  for (size_t i = 0; i < count_ && !ctx.Done(); ++i) {
    if (rate > 0) {
      int64_t due = start + static_cast<int64_t>(gapNs * static_cast<double>(i));
      int64_t wait = due - nowNs();
      // Sleep most of the gap (cancellably when it is long) and spin only the last stretch,
      // which a sleep would overshoot by the timer slack.
      if (wait > 2'000'000) {
        ctx.Wait(std::chrono::nanoseconds(wait - 1'000'000));
      } else if (wait > 100'000) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait - 80'000));
      }
      while (nowNs() < due) std::this_thread::yield();
    } else {
      std::unique_lock lk(mu_);
      while (written - got_.load() - forgiven >= uint64_t(window_) && !ctx.Done()) {
        waiting_.store(true);
        uint64_t before = got_.load();
        bool moved = cv_.wait_for(
            lk, lossWait_, [&] { return written - got_.load() - forgiven < uint64_t(window_); });
        waiting_.store(false);
        if (moved || got_.load() != before) {
          idle = 0;
        } else {
          ++forgiven;
          ++idle;
        }
        if (idle >= kDeadAfterWaits) break;
      }
      // A path that has answered nothing for that long is down: stop instead of trickling the
      // rest out one datagram per loss wait.
      if (idle >= kDeadAfterWaits) break;
    }
    core::StoreBE64(buf_.data() + 8, i);
    core::StoreBE64(buf_.data() + 16, static_cast<uint64_t>(nowNs()));
    (void)send(buf_);
    ++written;
    sent_.store(written, std::memory_order_relaxed);
  }
  // The last echoes: until all are back, the linger time passes or ctx ends.
  auto until = std::chrono::steady_clock::now() + linger;
  while (got_.load() < written && std::chrono::steady_clock::now() < until && !ctx.Done()) {
    ctx.Wait(std::chrono::milliseconds(1));
  }

  EchoResult r;
  r.Sent = written;
  r.Received = got_.load();
  r.Repeated = repeated_.load();
  std::vector<int64_t> rtts(written);
  for (size_t i = 0; i < written; ++i) rtts[i] = rtt_[i].load(std::memory_order_relaxed);
  Summarize(rtts, r);
  int64_t end = lastEcho_.load();
  r.Seconds = end > start ? static_cast<double>(end - start) / 1e9 : 0;
  r.Rate = r.Seconds > 0 ? static_cast<double>(r.Received) / r.Seconds : 0;
  return r;
}

}  // namespace vb::meter
