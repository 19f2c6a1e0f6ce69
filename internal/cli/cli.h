// Small helpers shared by the command-line tools (vorna-exit, vorna-probe, vorna-boostctl): hex
// arguments, hiding secrets given on the command line, stop signals, and a log file writer.
// Thread safety: ParseHex and ScrubArg are plain functions (ScrubArg before threads start);
// FileWriter accepts concurrent Write calls.
#pragma once

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/core/text.h"
#include "internal/tunnel/path_config.h"

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vb::cli {

// Hex digits (either case, even count) to bytes; `what` names the value in the error.
core::Result<std::vector<uint8_t>> ParseHex(std::string_view s, std::string_view what);

// A whole number (or, for floating types, a decimal one) in [lo, hi]; the error names the flag:
// "--count \"x\": нужно число от 1 до 100".
template <class T>
core::Result<T> ParseNumber(std::string_view flag, std::string_view v, T lo, T hi) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || out < lo || out > hi) {
    return core::Fail(core::Errorf("{} {}: нужно число от {} до {}", flag, core::quote(v), lo, hi));
  }
  return out;
}

// A tunnel path as the tools take it: [NAME=]HOST:PORT[@BIND]. The host is resolved by the
// tunnel client when it starts; an empty address is refused here.
core::Result<tunnel::PathConfig> ParsePath(std::string_view flag, std::string_view v);

// Overwrites a command-line argument in place, so that a key passed on the command line does
// not stay readable by every local user in the process list (/proc/PID/cmdline) for the life of
// the process. Call after the value has been copied.
void ScrubArg(char* arg);

// Blocks SIGINT and SIGTERM in the calling thread and returns that set, for the main thread to
// take them with sigwait/sigtimedwait. Call before any other thread starts: threads inherit the
// mask, so no worker is ever interrupted by a stop request.
sigset_t BlockStopSignals();

// What a tool's main does first, shared by all: a mistake in the options is printed with the
// usage on stderr (after `errPrefix`, e.g. "vorna-exit: ") and ends the program with
// `badUsageExit`; --help prints the usage and ends it with 0; otherwise the secrets given on the
// command line are scrubbed and std::nullopt says go on. `Options` has `Help` and `Secrets`
// (argv indices).
template <class Options>
std::optional<int> Begin(const core::Result<Options>& opts, char** argv, const char* usage,
                         const char* errPrefix, int badUsageExit) {
  if (!opts) {
    std::fprintf(stderr, "%s%s\n%s", errPrefix, opts.error().text().c_str(), usage);
    return badUsageExit;
  }
  if (opts->Help) {
    std::fputs(usage, stdout);
    return 0;
  }
  for (int i : opts->Secrets) ScrubArg(argv[i]);
  return std::nullopt;
}

// Appends log lines to a file (created 0600 when missing).
core::Result<std::shared_ptr<core::Writer>> FileWriter(const std::string& path);

}  // namespace vb::cli
