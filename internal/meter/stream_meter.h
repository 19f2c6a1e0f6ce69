// MeasureStream: bulk transfer over one TCP-like connection — a stream through an exit in
// vorna-probe, a plain TCP connection in the benchmark's baseline — measured the same way.
//
//   auto r = probe::MeasureStream(ctx, [&](const core::Context& c) {
//     return client.DialStream(c, dst);                 // or net::Dial for plain TCP
//   }, 10'000'000);
//   json j = probe::ToJSON(*r);
//
// It dials, writes `bytes` bytes of a fixed pattern and half-closes, while a second thread
// reads whatever comes back until end of input and checks it against the same pattern (so an
// echo server proves the bytes intact; a sink just swallows them). Time to first byte runs from
// the start of the dial, throughput from the first write to the end of both directions.
//
// Errors: the dial's error as it is; a refusal of the exit (protocol::ConnectError) however the
// transfer went; otherwise the first read or write error. A peer that never answers and never
// hangs up ends the reading `idle` after the last write; that is no error when nothing at all came
// back (a sink that keeps the connection open).
// Thread safety: MeasureStream may run on several threads at once; it owns the connection.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/conn.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vb::meter {

struct StreamResult {
  uint64_t Sent = 0;
  uint64_t Received = 0;
  bool Intact = true;  // every byte that came back equals the byte sent at its offset
  std::chrono::nanoseconds Connect{0};                // the dial
  std::optional<std::chrono::nanoseconds> FirstByte;  // dial start to the first byte back
  std::chrono::nanoseconds Elapsed{0};                // first write to the end of both ways
};

using StreamDial = std::function<core::Result<std::unique_ptr<net::Conn>>(const core::Context&)>;

core::Result<StreamResult> MeasureStream(const core::Context& ctx, const StreamDial& dial,
                                         uint64_t bytes,
                                         std::chrono::nanoseconds idle = std::chrono::seconds(10));

// The byte sent at offset `off`.
uint8_t PatternAt(uint64_t off);

// {"sent", "received", "intact", "connect_ms", "ttfb_ms" (null when nothing came back),
//  "seconds", "send_mb_s", "recv_mb_s"}; 1 MB = 10^6 bytes.
nlohmann::ordered_json ToJSON(const StreamResult& r);

}  // namespace vb::meter
