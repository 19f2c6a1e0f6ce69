/*
 * Turns the command line into Options, runs a tunnel client over the given paths with the optional
 * tests going through it, and judges the result. Run resolves the targets, starts the client on a
 * thread of its own, waits for a path to answer, then does the echo test and after it the stream
 * test. It goes on probing until the asked duration is over and reads the path figures while the
 * client still runs. Verdict works from the JSON alone, so the keys Run writes and those Verdict
 * reads have to stay in step.
 */
#include "cmd/probe/probe.h"

#include "internal/cli/cli.h"
#include "internal/meter/echo_meter.h"
#include "internal/meter/stream_meter.h"
#include "internal/tunnel/client.h"
#include "internal/net/udp.h"

#include <cmath>
#include <memory>
#include <thread>

namespace vb::probe {

// The 3 in this text is written by hand and has to match kExitBelowBar.
const char* const kUsage =
    "использование: vorna-probe [--psk TEXT | --ticket HEX --key HEX]\n"
    "                           --path [NAME=]HOST:PORT[@BIND] ... [--mode duplicate|best]\n"
    "                           [--ping-interval MS] [--seconds S]\n"
    "                           [--echo HOST:PORT [--count N] [--size BYTES] [--rate PPS]"
    " [--window N]]\n"
    "                           [--stream HOST:PORT [--bytes N]] [--min-received SHARE]\n"
    "код выхода: 0 — всё в порядке, 1 — ошибка, 3 — поток пришёл искажённым или эхо\n"
    "вернулось реже, чем требует --min-received\n";

namespace {

// The local port the echo datagrams claim to come from; any fixed value works.
constexpr uint16_t kEchoLocalPort = 40000;

}  // namespace

// Reads the words in pairs, an option and its value, and stops at the first error. A repeated
// option replaces the earlier value, except --path, which adds one more path.
core::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  bool haveKey = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Returns at once, so the words after it and the credential checks at the end are skipped. In
    // "--psk --help" the second word is taken as the PSK and never gets here.
    if (a == "--help" || a == "-h") {
      o.Help = true;
      return o;
    }
    if (i + 1 >= argc) {
      if (a.starts_with("--")) return core::Fail(core::Errorf("{}: нужно значение", a));
      return core::Fail(core::Errorf("неизвестный параметр {}", core::quote(a)));
    }
    // From here on i is the index of the value, which is what Secrets needs: for "--psk TEXT" as
    // the first words it records 2, not 1.
    std::string_view v = argv[++i];
    if (a == "--psk") {
      o.Credentials.PSK = v;
      o.Secrets.push_back(i);
    } else if (a == "--ticket") {
      auto t = cli::ParseHex(v, "--ticket");
      if (!t) return core::Fail(t.error());
      if (t->empty()) return core::Fail(core::Error::New("--ticket: пустой билет"));
      o.Credentials.Ticket = std::move(*t);
      o.Secrets.push_back(i);
    } else if (a == "--key") {
      auto k = cli::ParseHex(v, "--key");
      if (!k) return core::Fail(k.error());
      // Has to come before the copy, which writes as many bytes as the value holds.
      if (k->size() != 32) {
        return core::Fail(core::Error::New("--key: ключ должен быть ровно 32 байта (64 цифры)"));
      }
      std::copy(k->begin(), k->end(), o.Credentials.Key.begin());
      haveKey = true;
      o.Secrets.push_back(i);
    } else if (a == "--path") {
      auto p = cli::ParsePath(a, v);
      if (!p) return core::Fail(p.error());
      o.Paths.push_back(std::move(*p));
    } else if (a == "--mode") {
      auto m = tunnel::ParseMode(v);
      if (!m) return core::Fail(core::Errorf("неизвестный режим {}", core::quote(v)));
      o.Mode = *m;
    } else if (a == "--ping-interval") {
      auto n = cli::ParseNumber<int>(a, v, 1, 60000);
      if (!n) return core::Fail(n.error());
      o.PingInterval = std::chrono::milliseconds(*n);
    } else if (a == "--seconds") {
      auto n = cli::ParseNumber<double>(a, v, 0, 86400);
      if (!n) return core::Fail(n.error());
      // Fractions are kept to the millisecond: 1.5 gives 1500.
      o.Duration = std::chrono::milliseconds(static_cast<int64_t>(std::llround(*n * 1000)));
    } else if (a == "--echo") {
      o.Echo = v;
    } else if (a == "--count") {
      auto n = cli::ParseNumber<size_t>(a, v, 1, 100'000'000);
      if (!n) return core::Fail(n.error());
      o.Count = *n;
    } else if (a == "--size") {
      auto n = cli::ParseNumber<size_t>(a, v, 0, 1'000'000);
      if (!n) return core::Fail(n.error());
      // The lower limit belongs to the meter: 10 passes the range above and is refused here.
      if (auto e = meter::EchoMeter::CheckSize(*n)) return core::Fail(e);
      o.Size = *n;
    } else if (a == "--rate") {
      auto n = cli::ParseNumber<double>(a, v, 0, 10'000'000);
      if (!n) return core::Fail(n.error());
      o.Rate = *n;
    } else if (a == "--stream") {
      o.Stream = v;
    } else if (a == "--bytes") {
      auto n = cli::ParseNumber<uint64_t>(a, v, 1, uint64_t(1) << 40);
      if (!n) return core::Fail(n.error());
      o.Bytes = *n;
    } else if (a == "--min-received") {
      auto n = cli::ParseNumber<double>(a, v, 0, 1);
      if (!n) return core::Fail(n.error());
      o.MinReceived = *n;
    } else if (a == "--window") {
      auto n = cli::ParseNumber<int>(a, v, 1, 65536);
      if (!n) return core::Fail(n.error());
      o.Window = *n;
    } else {
      return core::Fail(core::Errorf("неизвестный параметр {}", core::quote(a)));
    }
  }
  // Unequal means that one of the two was given without the other. With this settled, HasTicket()
  // below stands for the pair.
  if (o.Credentials.HasTicket() != haveKey) {
    return core::Fail(core::Error::New("--ticket и --key задаются вместе"));
  }
  // Leaving out credentials or paths altogether is no error here; Run passes both on to
  // Client::New.
  if (o.Credentials.HasTicket() && !o.Credentials.PSK.empty()) {
    return core::Fail(core::Error::New("нужен либо --psk, либо --ticket с --key"));
  }
  return o;
}

// Targets are resolved first, so a bad address fails before any client exists. The wait loops
// below take a cancelled ctx as the end of waiting, not as an error.
core::Result<nlohmann::ordered_json> Run(const core::Context& ctx, const Options& o) {
  std::optional<net::AddrPort> echoAddr;
  if (!o.Echo.empty()) {
    auto a = net::udp::Resolve4(o.Echo);
    if (!a) return core::Fail(core::Errorf("--echo: {}", a.error()));
    echoAddr = *a;
  }
  std::optional<net::AddrPort> streamAddr;
  if (!o.Stream.empty()) {
    auto a = net::udp::Resolve4(o.Stream);
    if (!a) return core::Fail(core::Errorf("--stream: {}", a.error()));
    streamAddr = *a;
  }
  std::unique_ptr<meter::EchoMeter> echoMeter;
  if (echoAddr) echoMeter = std::make_unique<meter::EchoMeter>(o.Count, o.Size, o.Window);

  tunnel::Config cfg;
  cfg.Credentials = o.Credentials;
  cfg.Mode = o.Mode;
  cfg.Paths = o.Paths;
  cfg.PingInterval = o.PingInterval;
  meter::EchoMeter* m = echoMeter.get();
  // The raw pointer stays valid because echoMeter is declared before the client and so destroyed
  // after it. Without an echo test OnData stays unset.
  if (m) cfg.OnData = [m](const protocol::Flow&, protocol::View p) { m->Received(p); };
  auto client = tunnel::Client::New(std::move(cfg));
  if (!client) return core::Fail(client.error());
  tunnel::Client& c = **client;

  auto started = std::chrono::steady_clock::now();
  auto [runCtx, cancel] = core::Context::WithCancel(ctx);
  // The lambda takes no stop token, so the jthread's own stop request would not end c.Run; runCtx
  // does. Both returns below therefore cancel first and join next, while c still exists.
  std::jthread runner([&c, runCtx = runCtx] { c.Run(runCtx); });

  nlohmann::ordered_json out;
  std::optional<meter::EchoResult> echo;
  if (m || streamAddr) {
    // Give the paths a chance to answer their first ping, so the mode's choice applies from
    // the first datagram (and a stream takes the fastest path); without any answer the
    // datagrams go out on every path.
    auto until =
        started + std::max<std::chrono::milliseconds>(o.PingInterval * 4, std::chrono::seconds(1));
    // With the default 250 ms interval the limit is 1 s, with 1000 ms it is 4 s, and with 20 ms
    // the floor of 1 s applies. One live path is enough to go on.
    while (std::chrono::steady_clock::now() < until && !ctx.Done()) {
      bool any = false;
      for (const auto& s : c.Stats()) any = any || s.Alive;
      if (any) break;
      ctx.Wait(std::chrono::milliseconds(5));
    }
  }
  if (m) {
    const protocol::Flow flow{*echoAddr, kEchoLocalPort};
    echo = m->Run(
        ctx, [&](protocol::View d) { return c.Send(flow, d); }, o.Rate, std::chrono::seconds(1));
  }
  std::optional<meter::StreamResult> stream;
  if (streamAddr) {
    auto r = meter::MeasureStream(
        ctx, [&](const core::Context& dctx) { return c.DialStream(dctx, *streamAddr); }, o.Bytes);
    // A failed stream gives up the whole result, echo figures included, but the client still has
    // to be stopped before returning.
    if (!r) {
      cancel();
      runner.join();
      return core::Fail(core::Errorf("--stream {}: {}", streamAddr->ToString(), r.error()));
    }
    stream = *r;
  }
  // Probing lasts at least the asked duration, whatever the echo test took.
  auto end = started + o.Duration;
  // Time is counted from the client's start: with 2 s asked and 3 s spent on the tests, the loop
  // body never runs.
  while (!ctx.Done() && std::chrono::steady_clock::now() < end) {
    ctx.Wait(std::min<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now(),
                                                std::chrono::milliseconds(100)));
  }

  // This reference must not be used once "echo" or "stream" is added: ordered_json keeps its
  // members in a vector, and a new key may move them.
  auto& paths = out["paths"] = nlohmann::ordered_json::array();
  for (const auto& s : c.Stats()) {
    nlohmann::ordered_json p;
    p["name"] = s.Name;
    p["addr"] = s.Addr;
    // Rounds to three decimals: a count of 12345678 becomes 12346, then 12.346.
    p["rtt_ms"] = std::round(static_cast<double>(s.RTT.count()) / 1e3) / 1e3;
    p["loss"] = std::round(s.Loss * 1e4) / 1e4;
    p["alive"] = s.Alive;
    paths.push_back(std::move(p));
  }
  if (echo) {
    auto j = ToJSON(*echo);
    nlohmann::ordered_json e;
    e["target"] = echoAddr->ToString();
    e["sent"] = j["sent"];
    e["received"] = j["received"];
    // This figure comes from the client and not from the meter, so the object is put together key
    // by key to keep it next to "received". It is the client's total at this moment, after the
    // stream and the remaining probing.
    e["duplicates"] = c.Replays();
    e["repeated"] = j["repeated"];
    for (const char* k : {"p50_us", "p95_us", "p99_us", "max_us", "jitter_us", "longest_loss_run",
                          "seconds", "rate"}) {
      // On a non-const object [] adds a missing key as null, so a key renamed in ToJSON would show
      // up here as null rather than as an error.
      e[k] = j[k];
    }
    out["echo"] = std::move(e);
  }
  if (stream) {
    nlohmann::ordered_json j;
    j["target"] = streamAddr->ToString();
    j.update(ToJSON(*stream));
    out["stream"] = std::move(j);
  }
  cancel();
  runner.join();
  return out;
}

// A test that was not run is not judged, and an altered stream is reported ahead of missing
// echoes. Since out is const, [] must not meet a missing key, so "intact", "sent" and "received"
// have to be there.
core::Error Verdict(const Options& o, const nlohmann::ordered_json& out) {
  if (out.contains("stream") && !out["stream"]["intact"].get<bool>()) {
    return core::Error::New("поток вернулся искажённым");
  }
  if (out.contains("echo")) {
    const auto& e = out["echo"];
    auto sent = e["sent"].get<uint64_t>(), got = e["received"].get<uint64_t>();
    // Compared in whole datagrams so that a share like 0.985 of 2,000 means exactly 1,970.
    auto need = static_cast<uint64_t>(std::ceil(o.MinReceived * static_cast<double>(sent) - 1e-9));
    // The share is rounded up: 0.985 of 10 is 9.85, so all 10 are needed. A share of 0 gives a
    // need of 0, which even a probe without a single echo meets.
    if (got < need) {
      return core::Errorf("эхо: вернулось {} из {}, нужно не меньше {} (--min-received {})", got,
                          sent, need, o.MinReceived);
    }
  }
  return {};
}

}  // namespace vb::probe
