// vorna-exit: our reference relay — the exit (or a forwarder in front of it) that VornaBoost
// clients tunnel their game traffic to. Flags are parsed here; the relay itself is UDPRelay for
// datagrams and StreamRelay for TCP streams, both on the --listen address and port.
#include "internal/cli/cli.h"
#include "cmd/exit/options.h"
#include "internal/relay/stream_relay.h"
#include "internal/relay/udp_relay.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

using namespace vb;

namespace {

// Every flow is a socket: let the relay use as many descriptors as the system allows it.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = relay::ParseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "vorna-exit: %s\n%s", opts.error().text().c_str(), relay::kUsage);
    return 1;
  }
  if (opts->Help) {
    std::fputs(relay::kUsage, stdout);
    return 0;
  }
  for (int i : opts->Secrets) cli::ScrubArg(argv[i]);

  std::shared_ptr<core::Writer> w = core::StderrWriter();
  if (!opts->LogFile.empty()) {
    auto f = cli::FileWriter(opts->LogFile);
    if (!f) {
      std::fprintf(stderr, "vorna-exit: %s\n", f.error().text().c_str());
      return 1;
    }
    w = *f;
  }
  core::Logger log(w, opts->Verbose ? core::Level::Debug : core::Level::Info);

  // Signals are taken by sigwait on this thread only; workers never see them.
  sigset_t sigs = cli::BlockStopSignals();
  raiseFileLimit();

  relay::Config cfg;
  cfg.Listen = opts->Listen;
  cfg.PSK = opts->PSK;
  cfg.Tickets = opts->Tickets;
  cfg.TicketSecrets = opts->TicketSecrets;
  cfg.AllowPrivate = opts->AllowPrivate;
  cfg.ForwardTo = opts->ForwardTo;
  cfg.Workers = opts->Workers;
  cfg.Log = log;
  auto r = relay::UDPRelay::New(std::move(cfg));
  if (!r) {
    log.Error("релей не запущен", {{"err", r.error()}});
    return 1;
  }
  // Streams take the TCP port of the same number, also when --listen asked for any free port.
  relay::StreamConfig scfg;
  scfg.Listen = (*r)->LocalAddr();
  scfg.PSK = std::move(opts->PSK);
  scfg.Tickets = std::move(opts->Tickets);
  scfg.TicketSecrets = opts->TicketSecrets;
  scfg.AllowPrivate = opts->AllowPrivate;
  scfg.ForwardTo = opts->ForwardTo;
  scfg.Log = log;
  auto sr = relay::StreamRelay::New(std::move(scfg));
  if (!sr) {
    log.Error("релей потоков не запущен", {{"err", sr.error()}});
    return 1;
  }
  if (opts->AllowPrivate) log.Warn("разрешены частные адреса назначения (--allow-private)");

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Wake the signal wait if a relay stopped by itself; the other one stops with it.
  std::jthread runner([&, ctx = ctx] {
    (*r)->Run(ctx);
    kill(getpid(), SIGTERM);
  });
  std::jthread streams([&, ctx = ctx] {
    (*sr)->Run(ctx);
    kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  cancel();
  streams.join();
  runner.join();
  return 0;
}
