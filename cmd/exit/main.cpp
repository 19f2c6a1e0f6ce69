// vorna-exit: our reference relay — the exit (or a forwarder in front of it) that VornaBoost
// clients tunnel their game traffic to. Flags are parsed here; the relay itself is UDPRelay for
// datagrams and StreamRelay for TCP streams, both on the --listen address and port. Once both
// listen it prints one line on standard output, {"ready":true,"listen":"HOST:PORT"}, naming the
// port (--listen HOST:0 picks a free one, the same for UDP and TCP).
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
  if (auto code = cli::Begin(opts, argv, relay::kUsage, "vorna-exit: ", 1)) return *code;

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

  // Streams take the TCP port of the same number. With port 0 the kernel picks a free UDP port
  // whose TCP twin may be taken: then both are given up and another pair is tried.
  std::unique_ptr<relay::UDPRelay> r;
  std::unique_ptr<relay::StreamRelay> sr;
  // Both sides take the same credentials and rules.
  auto common = [&](auto& c) {
    c.PSK = opts->PSK;
    c.Tickets = opts->Tickets;
    c.TicketSecrets = opts->TicketSecrets;
    c.AllowPrivate = opts->AllowPrivate;
    c.ForwardTo = opts->ForwardTo;
    c.Log = log;
  };
  for (int attempt = 0; !sr; ++attempt) {
    relay::Config cfg;
    common(cfg);
    cfg.Listen = opts->Listen;
    cfg.Workers = opts->Workers;
    auto ur = relay::UDPRelay::New(std::move(cfg));
    if (!ur) {
      log.Error("релей не запущен", {{"err", ur.error()}});
      return 1;
    }
    relay::StreamConfig scfg;
    common(scfg);
    scfg.Listen = (*ur)->LocalAddr();
    auto s = relay::StreamRelay::New(std::move(scfg));
    if (!s) {
      if (opts->Listen.port == 0 && attempt < 16) continue;
      log.Error("релей потоков не запущен", {{"err", s.error()}});
      return 1;
    }
    r = std::move(*ur);
    sr = std::move(*s);
  }
  if (opts->AllowPrivate) log.Warn("разрешены частные адреса назначения (--allow-private)");
  // Both sockets are bound: scripts and tests learn the port here instead of guessing one.
  std::printf("{\"ready\":true,\"listen\":\"%s\"}\n", r->LocalAddr().ToString().c_str());
  std::fflush(stdout);

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Wake the signal wait if a relay stopped by itself; the other one stops with it.
  std::jthread runner([&, ctx = ctx] {
    r->Run(ctx);
    kill(getpid(), SIGTERM);
  });
  std::jthread streams([&, ctx = ctx] {
    sr->Run(ctx);
    kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  cancel();
  streams.join();
  runner.join();
  return 0;
}
