// vorna-boostctl: runs one boost session from the command line (see boostctl.h).
#include "cmd/boostctl/boostctl.h"
#include "internal/cli/cli.h"
#include "internal/booster/session.h"

#include <signal.h>

#include <cstdio>

using namespace vb;

namespace {

void printSnapshot(const booster::Snapshot& s) {
  std::printf("%s\n", boostctl::SnapshotJSON(s).dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = boostctl::ParseOptions(argc, argv);
  if (auto code = cli::Begin(opts, argv, boostctl::kUsage, "", 2)) return *code;

  // The signals are taken synchronously by this thread only: blocked before any other thread
  // exists, so every thread the session starts inherits the mask.
  sigset_t sigs = cli::BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  core::Logger log(core::StderrWriter(), opts->Verbose ? core::Level::Debug : core::Level::Info);
  auto cfg = opts->Start;
  cfg.Logger = log;
  auto started = booster::Session::Start(std::move(cfg));
  if (!started) {
    std::fprintf(stderr, "vorna-boostctl: %s\n", started.error().text().c_str());
    return 1;
  }
  auto& s = *started;
  printSnapshot(s->GetSnapshot());

  using clock = std::chrono::steady_clock;
  auto next = clock::now() + opts->StatsEvery;
  bool signalled = false;
  while (!s->Done()) {
    // Short slices, so a session that ends by itself is noticed within 100 ms.
    timespec tick{0, 100'000'000};
    if (sigtimedwait(&sigs, nullptr, &tick) > 0) {
      signalled = true;
      break;
    }
    if (opts->StatsEvery.count() > 0 && clock::now() >= next) {
      printSnapshot(s->GetSnapshot());
      next += opts->StatsEvery;
      if (next < clock::now()) next = clock::now() + opts->StatsEvery;
    }
  }
  core::Error err = s->Stop();
  printSnapshot(s->GetSnapshot());
  if (err) {
    std::fprintf(stderr, "vorna-boostctl: сессия остановилась: %s\n", err.text().c_str());
    return 1;
  }
  if (!signalled) {
    std::fprintf(stderr, "vorna-boostctl: сессия остановилась сама\n");
    return 1;
  }
  return 0;
}
