// vorna-impair: a UDP forwarder that makes a clean path bad on purpose — loss, bursts, delay,
// jitter, a dead window — for the benchmarks that show what the tunnel's modes buy on such a
// path. Placed on one path inside a test namespace, between a tunnel client and its relay.
//
//   vorna-impair --listen HOST:PORT --to HOST:PORT [--seed N]
//                [--both PROFILE] [--up PROFILE] [--down PROFILE] [--slots N]
//                [--timeline FILE]
//
// PROFILE is "key=value,..." (see impair.h): loss, burst-loss, burst-len, delay, jitter,
// jitter-dist (uniform|pareto), pareto-shape, reorder (0|1), blackhole=FROM-TO (repeatable).
// --both applies to both directions, --up (towards --to) and --down (back to the client) add to
// it; a key given again overrides. Blackhole windows count from the forwarder's start.
// Stops on SIGINT/SIGTERM and prints what each direction did as one JSON object; with
// --timeline it also writes one line per datagram that reached it, "up|down MICROSECONDS LENGTH
// passed|dropped" (the first 262,144 of each direction), for benchmarks that need to see when a
// path carried what.
#include "internal/impair/forwarder.h"

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace vb;

namespace {

const char* const kUsage =
    "использование: vorna-impair --listen HOST:PORT --to HOST:PORT [--seed N]\n"
    "                            [--both PROFILE] [--up PROFILE] [--down PROFILE] [--slots N]\n"
    "                            [--timeline FILE]\n"
    "PROFILE: loss=0.02,burst-loss=0.05,burst-len=4,delay=30ms,jitter=10ms,\n"
    "      jitter-dist=uniform|pareto,pareto-shape=3,reorder=0|1,blackhole=10s-20s\n";

std::string counters(const impair::Counters& c) {
  return fmt::format(
      R"({{"seen": {}, "lost": {}, "burst_lost": {}, "blackholed": {}, "overflow": {}, "sent": {}}})",
      c.Seen, c.Lost, c.BurstLost, c.Blackholed, c.Overflow, c.Sent);
}

// Arrivals kept per direction for --timeline: over an hour of a game's 64 datagrams a second.
constexpr size_t kTimelineArrivals = 1 << 18;

bool writeTimeline(const std::string& path, const impair::Forwarder& f) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) return false;
  for (auto [dir, line] : {std::pair{"up", &f.UpTimeline()}, {"down", &f.DownTimeline()}}) {
    for (const auto& a : *line) {
      std::fprintf(out, "%s %u %u %s\n", dir, a.AtUs, unsigned(a.Len),
                   a.Passed ? "passed" : "dropped");
    }
  }
  return std::fclose(out) == 0;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "vorna-impair: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  impair::ForwarderConfig cfg;
  std::string both, up, down, timeline;
  bool haveListen = false, haveTo = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return fail(fmt::format("{}: нужно значение", a));
    std::string_view v = argv[++i];
    if (a == "--listen" || a == "--to") {
      auto ap = net::AddrPort::Parse(v);
      if (!ap || !ap->addr.Is4()) return fail(fmt::format("{} {}: нужен IPv4-адрес:порт", a, v));
      (a == "--listen" ? cfg.Listen : cfg.To) = *ap;
      (a == "--listen" ? haveListen : haveTo) = true;
    } else if (a == "--seed" || a == "--slots") {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() ||
          (a == "--slots" && (n < 1 || n > 1 << 20))) {
        return fail(fmt::format("{} {}: нужно целое число", a, v));
      }
      if (a == "--seed") {
        cfg.Seed = n;
      } else {
        cfg.Slots = n;
      }
    } else if (a == "--both") {
      both = v;
    } else if (a == "--up") {
      up = v;
    } else if (a == "--down") {
      down = v;
    } else if (a == "--timeline") {
      timeline = v;
      cfg.Timeline = kTimelineArrivals;
    } else {
      return fail(fmt::format("неизвестный параметр {}", a));
    }
  }
  if (!haveListen || !haveTo) return fail("нужны --listen и --to");
  auto upProfile = impair::ParseProfile(both + "," + up);
  if (!upProfile) return fail(upProfile.error().text());
  auto downProfile = impair::ParseProfile(both + "," + down);
  if (!downProfile) return fail(downProfile.error().text());
  cfg.Up = std::move(*upProfile);
  cfg.Down = std::move(*downProfile);

  // Stop signals are taken by this thread only; the forwarding thread never sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto f = impair::Forwarder::New(std::move(cfg));
  if (!f) {
    std::fprintf(stderr, "vorna-impair: %s\n", f.error().text().c_str());
    return 1;
  }
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::jthread worker([&f, ctx = ctx] { (*f)->Run(ctx); });
  int sig = 0;
  sigwait(&sigs, &sig);
  cancel();
  worker.join();
  std::printf("{\"up\": %s, \"down\": %s}\n", counters((*f)->Up()).c_str(),
              counters((*f)->Down()).c_str());
  if (!timeline.empty() && !writeTimeline(timeline, **f)) {
    std::fprintf(stderr, "vorna-impair: %s: %s\n", timeline.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
