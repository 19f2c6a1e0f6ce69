// vorna-boostctl: one boost session (tunnel client + capturer, optional second exit) run from
// the command line on the system's diversion driver — for the namespace tests, the benchmarks
// and anyone who hosts an exit and wants to try it without the desktop program.
//
//   vorna-boostctl --psk TEXT --path [NAME=]HOST:PORT[@BIND] ... [--mode duplicate|best]
//                  --process NAME ... [--tcp] [--app NAME ...] [--dns HOST:PORT]
//                  [--only PREFIX ...] [--except PREFIX ...] [--priority N]
//                  [--split-psk TEXT --split-path [NAME=]HOST:PORT ...
//                   [--split-only PREFIX ...] [--split-except PREFIX ...]]
//                  [--stats-every MS] [--keep-awake-us N] [--verbose]
//
// --keep-awake-us: how often a CPU is woken while game packets flow, in microseconds (0: never;
// default 100); benchmarks compare with and without.
// Output: one JSON line of the session's figures right after it starts, then every
// --stats-every milliseconds (0: only at start and at the end), and a last one when it stops:
//   {"uptime_ms":…,"tx_packets":…,"rx_packets":…,"game_ports":…,"tcp_conns":…,
//    "paths":[{"name","addr","rtt_ms","loss","alive"}…]}
// The journal goes to standard error. SIGINT/SIGTERM stop the session (every diversion rule is
// removed) and the program exits 0; a session that ends by itself exits 1 with its error.
//
// Thread safety: plain functions.
#pragma once

#include "internal/booster/types.h"
#include "internal/core/error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace vb::boostctl {

extern const char* const kUsage;

struct Options {
  booster::StartConfig Start;  // Logger left empty: main sets it
  std::chrono::milliseconds StatsEvery{1000};
  bool Verbose = false;
  bool Help = false;
  std::vector<int> Secrets;  // argv indices of values to scrub once parsed
};

// argv[0] is the program name. Every flag takes one value except --tcp, --verbose and --help;
// list flags repeat. Errors are Russian sentences naming the flag.
core::Result<Options> ParseOptions(int argc, char** argv);

// The figures of one snapshot, keys as in the header comment.
nlohmann::ordered_json SnapshotJSON(const booster::Snapshot& s);

}  // namespace vb::boostctl
