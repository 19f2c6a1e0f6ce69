#include "internal/meter/stream_meter.h"

#include "internal/protocol/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace vb::meter {

namespace {

using Clock = std::chrono::steady_clock;

// The pattern repeats every kPeriod bytes: a prime, so that no chunk or frame size lines up
// with it and a byte delivered at the wrong offset shows. Precomputed once (with a chunk's
// worth of tail) so that filling and checking are memcpy and memcmp, not per-byte work that
// would weigh on the throughput figure.
constexpr size_t kPeriod = 65521;
constexpr size_t kChunk = 64 << 10;

const std::vector<uint8_t>& table() {
  static const std::vector<uint8_t> t = [] {
    std::vector<uint8_t> v(kPeriod + kChunk);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift32
      v[i] = static_cast<uint8_t>(x >> 24);
    }
    for (size_t i = kPeriod; i < v.size(); ++i) v[i] = v[i - kPeriod];
    return v;
  }();
  return t;
}

double ms(std::chrono::nanoseconds d) { return std::round(double(d.count()) / 1e3) / 1e3; }

}  // namespace

uint8_t PatternAt(uint64_t off) { return table()[off % kPeriod]; }

core::Result<StreamResult> MeasureStream(const core::Context& ctx, const StreamDial& dial,
                                         uint64_t bytes, std::chrono::nanoseconds idle) {
  const auto& pat = table();
  StreamResult res;
  auto t0 = Clock::now();
  auto dialed = dial(ctx);
  if (!dialed) return core::Fail(dialed.error());
  std::shared_ptr<net::Conn> conn(std::move(*dialed));
  res.Connect = Clock::now() - t0;
  // Ctrl-C (or the caller's deadline) cuts both directions at once.
  auto cut = ctx.AfterFunc([conn] { (void)conn->SetDeadline(net::LongPast); });

  core::Error rerr;
  Clock::time_point lastRead{};
  std::jthread reader([&] {
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      auto r = conn->Read(buf);
      if (r.err) {
        rerr = r.err;
        // Nothing more will be read: a writer still pushing into a refused or broken
        // connection is cut instead of filling buffers nobody drains.
        if (!r.err.is(net::ErrEOF)) (void)conn->SetWriteDeadline(net::LongPast);
        return;
      }
      lastRead = Clock::now();
      if (res.Received == 0) res.FirstByte = lastRead - t0;
      for (size_t done = 0; done < r.n && res.Intact;) {
        size_t at = (res.Received + done) % kPeriod;
        size_t k = std::min(r.n - done, kPeriod - at);
        if (std::memcmp(buf.data() + done, pat.data() + at, k) != 0) res.Intact = false;
        done += k;
      }
      res.Received += r.n;
    }
  });

  auto w0 = Clock::now();
  core::Error werr;
  while (res.Sent < bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - res.Sent));
    auto r = conn->Write({pat.data() + res.Sent % kPeriod, n});
    res.Sent += r.n;
    if (r.err) {
      werr = r.err;
      break;
    }
  }
  if (!werr) werr = conn->CloseWrite();
  auto wEnd = Clock::now();
  // What is still on its way back is at most a few socket buffers: past `idle`, the peer is not
  // going to answer or hang up.
  (void)conn->SetReadDeadline(wEnd + idle);
  if (ctx.Done()) (void)conn->SetDeadline(net::LongPast);  // the cut may have come just before
  reader.join();
  (void)cut.Stop();
  (void)conn->Close();
  res.Elapsed = std::max(wEnd, lastRead) - w0;
  if (res.Received > res.Sent) res.Intact = false;

  if (rerr.as<protocol::ConnectError>()) return core::Fail(rerr);
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (werr) return core::Fail(werr);
  bool quietSink = rerr.is(net::ErrTimeout) && res.Received == 0;
  if (!rerr.is(net::ErrEOF) && !quietSink) return core::Fail(rerr);
  return res;
}

nlohmann::ordered_json ToJSON(const StreamResult& r) {
  nlohmann::ordered_json j;
  double secs = std::chrono::duration<double>(r.Elapsed).count();
  auto rate = [&](uint64_t n) { return secs > 0 ? std::round(double(n) / secs / 1e4) / 1e2 : 0.0; };
  j["sent"] = r.Sent;
  j["received"] = r.Received;
  j["intact"] = r.Intact;
  j["connect_ms"] = ms(r.Connect);
  j["ttfb_ms"] = r.FirstByte ? nlohmann::ordered_json(ms(*r.FirstByte)) : nullptr;
  j["seconds"] = std::round(secs * 1e6) / 1e6;
  j["send_mb_s"] = rate(r.Sent);
  j["recv_mb_s"] = rate(r.Received);
  return j;
}

}  // namespace vb::meter
