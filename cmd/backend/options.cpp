/*
 * Turns the words of a command line into one Options value or an error text. ParseOptions takes an
 * optional leading command with its argument, then reads the flags in a single pass from left to
 * right. Rules that join several flags are checked only after the last word, so the order of flags
 * does not matter to them. One index, shared by the two lambdas that take words, marks the next
 * unread word, and the first failure ends the parsing.
 */
#include "cmd/backend/options.h"

#include <charconv>

namespace vb::backendcmd {

const char* const Usage = R"(usage:
  vorna-backend [serve] --db FILE [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
                [--behind-proxy] [--outbox DIR | --smtp URL [--smtp-from ADDR]]
                [--ticket-secret FILE ...] [--ticket-ttl DURATION] [--routes FILE]
                [--devices N] [--max-connections N] [--log FILE] [-v]
                [--oauth-twitch CLIENT_ID:SECRET [--oauth-twitch-authorize-url URL]
                 [--oauth-twitch-token-url URL] [--oauth-twitch-userinfo-url URL]]
                [--public-url URL]
  vorna-backend user list --db FILE
  vorna-backend user add EMAIL --db FILE        (password: first line of standard input)
  vorna-backend user disable|enable EMAIL --db FILE
  vorna-backend keygen FILE
When serving, one line {"ready":true,"listen":"HOST:PORT"} on standard output says where.
)";

namespace {

// from_chars stops at the first character it cannot use, so the end pointer must also reach the
// end of the word: "5x" stops at the x and is refused. An empty word or a value too large for
// int64_t comes back with an error code.
core::Result<int64_t> number(const std::string& s, const std::string& flag) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0)
    return core::Fail(core::Errorf("{}: нужно неотрицательное целое число", flag));
  return v;
}

bool webURL(const std::string& s) {
  return (s.rfind("https://", 0) == 0 && s.size() > 8) ||
         (s.rfind("http://", 0) == 0 && s.size() > 7);
}

}  // namespace

// A final s, m or h picks the multiplier and is cut off: "15m" gives 15 * 60 = 900. Any other
// ending leaves the word whole, so number() accepts "90" and refuses "5x". A lone "h" leaves an
// empty number, which is refused too.
core::Result<int64_t> ParseSeconds(const std::string& s) {
  // back() on an empty string is undefined, so this case must leave before the switch.
  if (s.empty()) return core::Fail(core::Error::New("пустая длительность"));
  int64_t mul = 1;
  std::string num = s;
  switch (s.back()) {
    case 's':
      mul = 1, num.pop_back();
      break;
    case 'm':
      mul = 60, num.pop_back();
      break;
    case 'h':
      mul = 3600, num.pop_back();
      break;
    default:
      break;
  }
  // The label is built from s, because num has already lost its unit.
  auto v = number(num, "длительность " + s);
  if (!v) return v;
  if (*v == 0) return core::Fail(core::Errorf("длительность {}: нужна больше нуля", s));
  return *v * mul;
}

core::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  // A word starting with -- counts as a missing argument, so "user add --db x.db" reports the
  // missing EMAIL instead of taking --db as the address.
  auto positional = [&](const char* what) -> core::Result<std::string> {
    if (i >= args.size() || args[i].rfind("--", 0) == 0)
      return core::Fail(core::Errorf("нужен {}", what));
    return args[i++];
  };
  // Serve is already the default of Cmd, so the word is only skipped; a line that starts with a
  // flag serves as well.
  if (i < args.size() && args[i] == "serve") {
    ++i;
  } else if (i < args.size() && args[i] == "keygen") {
    ++i;
    o.Cmd = Command::Keygen;
    auto f = positional("FILE");
    if (!f) return core::Fail(f.error());
    o.Arg = *f;
  } else if (i < args.size() && args[i] == "user") {
    ++i;
    auto sub = positional("list, add, disable или enable");
    if (!sub) return core::Fail(sub.error());
    if (*sub == "list") {
      o.Cmd = Command::UserList;
    } else if (*sub == "add" || *sub == "disable" || *sub == "enable") {
      o.Cmd = *sub == "add"       ? Command::UserAdd
              : *sub == "disable" ? Command::UserDisable
                                  : Command::UserEnable;
      auto e = positional("EMAIL");
      if (!e) return core::Fail(e.error());
      o.Arg = *e;
    } else {
      return core::Fail(core::Errorf("неизвестная команда user {}", *sub));
    }
  }
  while (i < args.size()) {
    const std::string& a = args[i++];
    // Takes the next word whatever it looks like, so the -1 in "--devices -1" reaches number() and
    // is refused there as negative.
    auto value = [&]() -> core::Result<std::string> {
      if (i >= args.size()) return core::Fail(core::Errorf("{}: нужно значение", a));
      return args[i++];
    };
    // Returns at once: later words are not read and the checks after the loop are skipped.
    if (a == "-h" || a == "--help") {
      o.Cmd = Command::Help;
      return o;
    }
    if (a == "-v") {
      o.Verbose = true;
      continue;
    }
    if (a == "--behind-proxy") {
      o.BehindProxy = true;
      continue;
    }
    // From here on a flag has a value, fetched before its name is matched. A new flag without a
    // value must be handled above this line.
    auto v = value();
    if (!v) return core::Fail(v.error());
    if (a == "--listen")
      o.Listen = *v;
    else if (a == "--tls-cert")
      o.TlsCert = *v;
    else if (a == "--tls-key")
      o.TlsKey = *v;
    else if (a == "--db")
      o.DB = *v;
    else if (a == "--outbox")
      o.Outbox = *v;
    else if (a == "--smtp")
      o.Smtp = *v;
    else if (a == "--smtp-from")
      o.SmtpFrom = *v;
    else if (a == "--ticket-secret")
      o.TicketSecrets.push_back(*v);
    else if (a == "--routes")
      o.Routes = *v;
    else if (a == "--log")
      o.LogFile = *v;
    else if (a == "--oauth-twitch") {
      // The secret is never echoed back: the error names the form only.
      auto colon = v->find(':');
      // The first colon splits the pair, and both sides must be non-empty.
      if (colon == 0 || colon == std::string::npos || colon + 1 == v->size())
        return core::Fail(core::Error::New("--oauth-twitch: нужно CLIENT_ID:SECRET"));
      o.TwitchClientID = v->substr(0, colon);
      o.TwitchSecret = v->substr(colon + 1);
    } else if (a == "--oauth-twitch-authorize-url" || a == "--oauth-twitch-token-url" ||
               a == "--oauth-twitch-userinfo-url" || a == "--public-url") {
      std::string url = *v;
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (!webURL(url)) return core::Fail(core::Errorf("{}: нужен адрес http:// или https://", a));
      (a == "--oauth-twitch-authorize-url"  ? o.TwitchAuthorizeURL
       : a == "--oauth-twitch-token-url"    ? o.TwitchTokenURL
       : a == "--oauth-twitch-userinfo-url" ? o.TwitchUserInfoURL
                                            : o.PublicURL) = url;
    } else if (a == "--ticket-ttl") {
      auto s = ParseSeconds(*v);
      if (!s) return core::Fail(core::Errorf("--ticket-ttl: {}", s.error()));
      o.TicketTTLSec = *s;
    } else if (a == "--devices" || a == "--max-connections") {
      auto n = number(*v, a);
      if (!n) return core::Fail(n.error());
      // Devices may be 0 and is capped at 1 << 20 = 1048576, which fits an int. MaxConnections is
      // raised to at least 1, so 0 becomes 1.
      if (a == "--devices")
        o.Devices = static_cast<int>(std::min<int64_t>(*n, 1 << 20));
      else
        o.MaxConnections = static_cast<size_t>(std::max<int64_t>(*n, 1));
    } else {
      return core::Fail(core::Errorf("неизвестный флаг {}", a));
    }
  }
  if (o.Cmd == Command::Serve && !o.Smtp.empty() && !o.Outbox.empty())
    return core::Fail(core::Error::New("--smtp и --outbox вместе не нужны: выберите одно"));
  if (o.TwitchClientID.empty() &&
      !(o.TwitchAuthorizeURL.empty() && o.TwitchTokenURL.empty() && o.TwitchUserInfoURL.empty()))
    return core::Fail(
        core::Error::New("адреса Twitch без --oauth-twitch CLIENT_ID:SECRET не нужны"));
  // True when exactly one of the two is given; both or neither pass.
  if ((o.TlsCert.empty()) != (o.TlsKey.empty()))
    return core::Fail(core::Error::New("для HTTPS нужны и --tls-cert, и --tls-key"));
  return o;
}

}  // namespace vb::backendcmd
