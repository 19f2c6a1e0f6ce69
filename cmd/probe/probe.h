// vorna-probe: the command-line twin of the server test. It runs a tunnel client over the given
// paths for a few seconds and reports each path's RTT, loss and liveness; with --echo it also
// sends numbered datagrams through the exit to a UDP echo server and reports the round trips.
//
//   vorna-probe [--psk TEXT | --ticket HEX --key HEX] --path [NAME=]HOST:PORT[@BIND] ...
//               [--mode duplicate|best] [--ping-interval MS] [--seconds S]
//               [--echo HOST:PORT [--count N] [--size BYTES] [--rate PPS] [--window N]]
//               [--stream HOST:PORT [--bytes N]] [--min-received SHARE]
//
// Output: one JSON object on standard output:
//   {"paths":[{"name","addr","rtt_ms","loss","alive"}...],
//    "echo":{"target","sent","received","duplicates","repeated","p50_us","p95_us","p99_us",
//            "max_us","jitter_us","longest_loss_run","seconds","rate"},
//    "stream":{"target","sent","received","intact","connect_ms","ttfb_ms","seconds",
//              "send_mb_s","recv_mb_s"}}
// ("echo" only with --echo; "duplicates" counts the datagrams the replay window discarded,
// "repeated" the echoes that reached the meter twice — what a game would have seen twice.
// "stream" only with --stream: N bytes through an encrypted stream to a TCP echo server or
// sink, see stream_meter.h. A refused or failed stream fails the probe with its error, for
// example "--stream 10.0.0.2:9: exit: цель недоступна".)
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/protocol/credentials.h"
#include "internal/tunnel/path_config.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vb::probe {

extern const char* const kUsage;

struct Options {
  protocol::Credentials Credentials;  // --psk, or ticket mode with --ticket and --key
  std::vector<tunnel::PathConfig> Paths;
  tunnel::Mode Mode = tunnel::ModeDuplicate;
  std::chrono::milliseconds PingInterval{250};
  std::chrono::milliseconds Duration{2000};
  std::string Echo;  // HOST:PORT; empty: no echo test
  size_t Count = 1000;
  size_t Size = 100;
  double Rate = 1000;  // datagrams per second; 0: closed loop
  int Window = 64;     // datagrams in flight in a closed loop
  std::string Stream;  // HOST:PORT; empty: no stream test
  uint64_t Bytes = 1 << 20;
  double MinReceived = 0;  // share of echoes (0 … 1) below which the probe fails
  bool Help = false;
  std::vector<int> Secrets;  // argv indices of values to scrub
};

core::Result<Options> ParseOptions(int argc, char** argv);

// Runs the probe; the error is the tunnel's own (for example "нужно от 1 до 255 путей").
core::Result<nlohmann::ordered_json> Run(const core::Context& ctx, const Options& o);

// Whether a finished probe met its bar: an error when the stream came back altered or fewer
// echoes than the --min-received share came back. The program then exits with kExitBelowBar
// (after printing the figures), so scripts and CI can rely on its status alone.
core::Error Verdict(const Options& o, const nlohmann::ordered_json& out);
constexpr int kExitBelowBar = 3;

}  // namespace vb::probe
