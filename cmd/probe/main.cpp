// vorna-probe: measures the paths to an exit (and, with --echo, round trips through it) with a
// real tunnel client, and prints the figures as JSON. See probe.h for the command line.
#include "internal/cli/cli.h"
#include "cmd/probe/probe.h"

#include <signal.h>

#include <cstdio>
#include <thread>

using namespace vb;

int main(int argc, char** argv) {
  auto opts = probe::ParseOptions(argc, argv);
  if (auto code = cli::Begin(opts, argv, probe::kUsage, "", 1)) return *code;

  // Ctrl-C ends the probe early; it still prints what it measured.
  sigset_t sigs = cli::BlockStopSignals();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread watcher([&sigs, cancel = cancel](std::stop_token st) {
    timespec tick{0, 100'000'000};
    while (!st.stop_requested()) {
      if (sigtimedwait(&sigs, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });

  auto out = probe::Run(ctx, *opts);
  watcher.request_stop();
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", out->dump(2).c_str());
  if (auto e = probe::Verdict(*opts, *out)) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return probe::kExitBelowBar;
  }
  return 0;
}
