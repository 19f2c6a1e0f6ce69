/*
 * Turns the command line into an Options value, or into the first error met, worded for the
 * operator. One pass over argv stores the values and checks the syntax of tickets and numbers,
 * while addresses and ticket secret files are only noted. What depends on the whole line is
 * settled after the loop, so options may come in any order: addresses are resolved, the keyring is
 * loaded, and forwarding is checked against holding credentials. A repeated single-value option
 * keeps its last value; --ticket and --ticket-secret add up.
 */
#include "cmd/exit/options.h"

#include "internal/cli/cli.h"
#include "internal/net/udp.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace vb::relay {

const char* const kUsage =
    "использование: vorna-exit --listen HOST:PORT [--psk TEXT | --psk-file FILE]\n"
    "                          [--ticket HEXTICKET=HEXKEY[:USERID] ...]\n"
    "                          [--ticket-secret FILE ...]\n"
    "                          [--allow-private]\n"
    "                          [--forwarder-to HOST:PORT] [--log FILE] [--workers N] [--verbose]\n";

namespace {

// Only line ends at the very end are cut, so "key\r\n" gives "key"; spaces and inner line breaks
// stay part of the secret. A file of nothing but line ends gives an empty string, which
// ParseOptions then counts as no PSK.
core::Result<std::string> readSecretFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return core::Fail(core::Errorf("--psk-file {}: файл не читается", core::quote(path)));
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

core::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  std::string listen, forward;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i onto the value, so the loop does not read that word as an option and i is then the
    // index that Secrets records.
    auto value = [&](std::string_view name) -> core::Result<std::string_view> {
      if (i + 1 >= argc) return core::Fail(core::Errorf("{}: нужно значение", name));
      return std::string_view(argv[++i]);
    };
    // Returns at once, so help needs no --listen or credentials; a bad option placed before it is
    // still reported first.
    if (a == "--help" || a == "-h") {
      o.Help = true;
      return o;
    } else if (a == "--allow-private") {
      o.AllowPrivate = true;
    } else if (a == "--verbose") {
      o.Verbose = true;
    } else if (a == "--listen" || a == "--forwarder-to" || a == "--log" || a == "--psk" ||
               a == "--psk-file" || a == "--ticket" || a == "--ticket-secret" || a == "--workers") {
      auto v = value(a);
      if (!v) return core::Fail(v.error());
      if (a == "--listen") {
        listen = *v;
      } else if (a == "--forwarder-to") {
        forward = *v;
      } else if (a == "--log") {
        o.LogFile = *v;
      } else if (a == "--psk") {
        o.PSK = *v;
        o.Secrets.push_back(i);
      } else if (a == "--psk-file") {
        auto s = readSecretFile(std::string(*v));
        if (!s) return core::Fail(s.error());
        o.PSK = *s;
      } else if (a == "--ticket-secret") {
        o.TicketSecretFiles.emplace_back(*v);
      } else if (a == "--workers") {
        auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), o.Workers);
        // from_chars stops at the first character that is no digit without an error, so "3x" is
        // caught only because p falls short of the end.
        if (ec != std::errc() || p != v->data() + v->size() || o.Workers < 1 || o.Workers > 64) {
          return core::Fail(core::Errorf("--workers {}: нужно число от 1 до 64", core::quote(*v)));
        }
      } else {  // --ticket
        o.Secrets.push_back(i);
        size_t eq = v->find('=');
        if (eq == std::string_view::npos) {
          return core::Fail(core::Error::New("--ticket: нужен вид HEXTICKET=HEXKEY"));
        }
        auto t = cli::ParseHex(v->substr(0, eq), "--ticket");
        if (!t) return core::Fail(t.error());
        // HEXTICKET=HEXKEY:USERID puts the ticket in that user's account (sessions of one
        // account share its caps); without it the ticket is an account of its own.
        std::string_view keyHex = v->substr(eq + 1);
        std::optional<uint64_t> user;
        // Hex has no colon, so the first one ends the key: in 0a=<64 digits>:42 it sits at offset
        // 64 of keyHex, leaving "42" in u.
        if (size_t colon = keyHex.find(':'); colon != std::string_view::npos) {
          std::string_view u = keyHex.substr(colon + 1);
          uint64_t id = 0;
          auto [p, ec] = std::from_chars(u.data(), u.data() + u.size(), id);
          // The unsigned type makes "-1" fail, and a number beyond 64 bits sets ec.
          if (u.empty() || ec != std::errc() || p != u.data() + u.size()) {
            return core::Fail(
                core::Error::New("--ticket: после двоеточия нужен номер пользователя"));
          }
          user = id;
          keyHex = keyHex.substr(0, colon);
        }
        auto k = cli::ParseHex(keyHex, "--ticket: ключ");
        if (!k) return core::Fail(k.error());
        if (t->empty()) return core::Fail(core::Error::New("--ticket: пустой билет"));
        // std::copy below checks no bounds, so the length must be settled before it.
        if (k->size() != 32) {
          return core::Fail(
              core::Error::New("--ticket: ключ должен быть ровно 32 байта (64 цифры)"));
        }
        TicketKey tk;
        tk.Ticket = std::move(*t);
        tk.UserID = user;
        std::copy(k->begin(), k->end(), tk.Key.begin());
        o.Tickets.push_back(std::move(tk));
      }
    } else {
      return core::Fail(core::Errorf("неизвестный параметр {}", core::quote(a)));
    }
  }
  if (listen.empty()) return core::Fail(core::Error::New("--listen: нужен адрес HOST:PORT"));
  auto l = net::udp::Resolve4(listen);
  if (!l) return core::Fail(core::Errorf("--listen: {}", l.error()));
  o.Listen = *l;
  if (!o.TicketSecretFiles.empty()) {
    auto ring = ticket::Keyring::Load(o.TicketSecretFiles);
    if (!ring) return core::Fail(core::Errorf("--ticket-secret: {}", ring.error()));
    o.TicketSecrets = std::move(*ring);
  }
  // Both branches count an empty PSK as absent. A forwarder must hold no credentials, and a relay
  // that does not forward must hold at least one kind.
  if (!forward.empty()) {
    if (!o.PSK.empty() || !o.Tickets.empty() || o.TicketSecrets) {
      return core::Fail(core::Error::New(
          "--forwarder-to: пересыльщик не знает ключей, --psk и --ticket ему не нужны"));
    }
    auto f = net::udp::Resolve4(forward);
    if (!f) return core::Fail(core::Errorf("--forwarder-to: {}", f.error()));
    o.ForwardTo = *f;
  } else if (o.PSK.empty() && o.Tickets.empty() && !o.TicketSecrets) {
    return core::Fail(core::Error::New(
        "нужен --psk (или --psk-file), --ticket-secret или хотя бы один --ticket"));
  }
  return o;
}

}  // namespace vb::relay
