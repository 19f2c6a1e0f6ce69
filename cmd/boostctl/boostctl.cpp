/*
 * Reads the flags of one boost session into Options and formats the session's figures as JSON.
 * ParseOptions walks argv once, checks each value as it meets it and stops at the first error.
 * Settings of the second exit gather in a local Split, which is stored in the start configuration
 * only if one of its flags appeared. SnapshotJSON is independent of the parsing and works from the
 * snapshot alone.
 */
#include "cmd/boostctl/boostctl.h"

#include "internal/cli/cli.h"

#include <cmath>
#include <string_view>

namespace vb::boostctl {

const char* const kUsage =
    "использование: vorna-boostctl --psk TEXT --path [NAME=]HOST:PORT[@BIND] ...\n"
    "                              [--mode duplicate|best] --process NAME ... [--tcp]\n"
    "                              [--app NAME ...] [--dns HOST:PORT] [--only PREFIX ...]\n"
    "                              [--except PREFIX ...] [--priority N]\n"
    "                              [--split-psk TEXT --split-path [NAME=]HOST:PORT ...\n"
    "                               [--split-only PREFIX ...] [--split-except PREFIX ...]]\n"
    "                              [--stats-every MS] [--keep-awake-us N] [--verbose]\n";

namespace {

core::Result<net::Prefix> prefix(std::string_view flag, std::string_view v) {
  auto p = net::Prefix::Parse(v);
  if (!p || !p->addr().Is4()) {
    return core::Fail(core::Errorf("{} {}: нужна сеть IPv4 вида 5.0.0.0/8", flag, core::quote(v)));
  }
  return p->Masked();
}

}  // namespace

core::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  auto& s = o.Start;
  booster::Split split;
  // Set by every --split flag, so that giving just one of them already counts as asking for the
  // second exit.
  bool wantSplit = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Help wins over whatever follows, as later words are never read. A bad word before it has
    // already ended the parsing with an error.
    if (a == "--help" || a == "-h") {
      o.Help = true;
      return o;
    }
    if (a == "--tcp") {
      s.Targets.TCP = true;
      continue;
    }
    if (a == "--verbose") {
      o.Verbose = true;
      continue;
    }
    if (!a.starts_with("--"))
      return core::Fail(core::Errorf("неизвестный параметр {}", core::quote(a)));
    // The name has not been matched yet, so an unknown flag standing last is reported as lacking a
    // value. Flags without a value must be handled above this line.
    if (i + 1 >= argc) return core::Fail(core::Errorf("{}: нужно значение", a));
    std::string_view v = argv[++i];
    if (a == "--psk") {
      s.Credentials.PSK = v;
      // i was already moved on to the value, so this records the position of the key itself and
      // not of the flag.
      o.Secrets.push_back(i);
    } else if (a == "--path") {
      auto p = cli::ParsePath(a, v);
      if (!p) return core::Fail(p.error());
      s.Paths.push_back(std::move(*p));
    } else if (a == "--mode") {
      auto m = tunnel::ParseMode(v);
      if (!m)
        return core::Fail(core::Errorf("--mode {}: нужно duplicate или best", core::quote(v)));
      s.Mode = *m;
    } else if (a == "--process") {
      s.Targets.Processes.emplace_back(v);
    } else if (a == "--app") {
      s.Targets.Apps.emplace_back(v);
    } else if (a == "--dns") {
      auto d = net::AddrPort::Parse(v);
      // Host names do not parse as an address, and port 0 is refused as well.
      if (!d || !d->addr.Is4() || d->port == 0) {
        return core::Fail(core::Errorf("--dns {}: нужен IPv4-адрес и порт", core::quote(v)));
      }
      s.DNS = *d;
    } else if (a == "--only" || a == "--except" || a == "--split-only" || a == "--split-except") {
      auto p = prefix(a, v);
      if (!p) return core::Fail(p.error());
      // All four branches are lvalues of one type, so list refers to the chosen member itself and
      // push_back changes it in place.
      auto& list = a == "--only"         ? s.Only
                   : a == "--except"     ? s.Except
                   : a == "--split-only" ? split.Only
                                         : split.Except;
      list.push_back(*p);
      wantSplit = wantSplit || a.starts_with("--split");
    } else if (a == "--priority") {
      auto n = cli::ParseNumber<int64_t>(a, v, -30000, 30000);
      if (!n) return core::Fail(n.error());
      // The bounds of 30000 either way lie inside the int16_t range of -32768 to 32767, so the
      // cast keeps the value.
      s.Priority = static_cast<int16_t>(*n);
    } else if (a == "--split-psk") {
      split.PSK = v;
      o.Secrets.push_back(i);
      wantSplit = true;
    } else if (a == "--split-path") {
      auto p = cli::ParsePath(a, v);
      if (!p) return core::Fail(p.error());
      split.Paths.push_back(std::move(*p));
      wantSplit = true;
    } else if (a == "--stats-every") {
      auto n = cli::ParseNumber<int64_t>(a, v, 0, 3'600'000);
      if (!n) return core::Fail(n.error());
      o.StatsEvery = std::chrono::milliseconds(*n);
    } else if (a == "--keep-awake-us") {
      auto n = cli::ParseNumber<int64_t>(a, v, 0, 100'000);
      if (!n) return core::Fail(n.error());
      // Assigned even for 0, which keeps an explicit 0 distinct from a flag that was not given.
      s.KeepAwake = std::chrono::microseconds(*n);
    } else {
      return core::Fail(core::Errorf("неизвестный параметр {}", core::quote(a)));
    }
  }
  if (wantSplit) {
    // A second exit without an address would only fail later with a less helpful message.
    if (split.Paths.empty())
      return core::Fail(core::Error::New("для второго выхода нужен --split-path"));
    s.Split = std::move(split);
  }
  return o;
}

nlohmann::ordered_json SnapshotJSON(const booster::Snapshot& s) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // ordered_json keeps the keys in the order they are added here, so reordering these lines
  // changes the printed output.
  nlohmann::ordered_json j;
  j["uptime_ms"] = duration_cast<milliseconds>(s.Uptime).count();
  j["tx_packets"] = s.TxPackets;
  j["rx_packets"] = s.RxPackets;
  j["game_ports"] = s.GamePorts;
  j["tcp_conns"] = s.TCPConns;
  // Created before the loop, so that a snapshot without paths still prints "paths":[] and the key
  // is present.
  j["paths"] = nlohmann::ordered_json::array();
  for (const auto& p : s.Paths) {
    nlohmann::ordered_json pj;
    pj["name"] = p.Name;
    pj["addr"] = p.Addr;
    // Microsecond resolution is plenty for a path's RTT and keeps the lines short.
    pj["rtt_ms"] = std::round(static_cast<double>(p.RTT.count()) / 1e3) / 1e3;
    pj["loss"] = p.Loss;
    pj["alive"] = p.Alive;
    j["paths"].push_back(std::move(pj));
  }
  return j;
}

}  // namespace vb::boostctl
