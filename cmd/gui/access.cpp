// Access tickets for the relays, their renewal while sessions run, and the periodic account
// work the ticker starts. Everything here needs a backend client; without one a ticket request
// fails with "аккаунты выключены" and the periodic work does nothing.
#include "cmd/gui/app.h"

#include <openssl/evp.h>

#include <ctime>
#include <iomanip>
#include <sstream>

namespace vb::gui {

using namespace std::chrono_literals;

// A held ticket is reused while more than this remains of its life.
static constexpr auto kTicketReuse = 30min;
// Running sessions get a fresh ticket once this little is left.
static constexpr auto kTicketRenew = 1h;
static constexpr auto kRenewTimeout = 20s;

namespace {

std::optional<std::vector<uint8_t>> fromBase64(const std::string& s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// RFC 3339 ("2025-01-02T03:04:05Z", with an optional fraction and offset).
std::optional<core::WallTime> parseTime(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  std::string rest;
  in >> rest;
  size_t i = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
  }
  long offset = 0;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-') && rest.size() >= i + 6) {
    int sign = rest[i] == '-' ? -1 : 1;
    offset =
        sign * (std::stol(rest.substr(i + 1, 2)) * 3600 + std::stol(rest.substr(i + 4, 2)) * 60);
  } else if (i >= rest.size() || (rest[i] != 'Z' && rest[i] != 'z')) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
}

}  // namespace

core::Result<protocol::Credentials> App::ticket(const core::Context& c, bool force) {
  std::shared_ptr<AccountAPI> client;
  std::string tok;
  protocol::Credentials held;
  core::WallTime exp;
  {
    std::lock_guard lk(mu);
    client = acct;
    tok = token;
    held = cred;
    exp = credExp;
  }
  if (!client) return core::Fail(core::Error::New("аккаунты выключены"));
  if (tok.empty()) {
    return core::Fail(core::Error::New("Войдите в аккаунт, чтобы включить ускорение."));
  }
  const auto now = deps_.wallNow ? deps_.wallNow() : std::chrono::system_clock::now();
  if (!force && held.HasTicket() && exp - now > kTicketReuse) return held;

  json reply;
  if (auto err = client->call(c, "POST", "/api/ticket", tok, nullptr, &reply)) {
    return core::Fail(err);
  }
  static const core::Error ErrBadKey =
      core::Error::New("Сервер Vorna прислал повреждённый ключ доступа.");
  if (!reply.is_object() || !reply.value("ticket", json()).is_string() ||
      !reply.value("key", json()).is_string()) {
    return core::Fail(ErrBadKey);
  }
  auto t = fromBase64(reply["ticket"].get<std::string>());
  auto k = fromBase64(reply["key"].get<std::string>());
  if (!t || !k || k->size() != 32) return core::Fail(ErrBadKey);
  protocol::Credentials fresh;
  fresh.Ticket.assign(t->begin(), t->end());
  std::copy(k->begin(), k->end(), fresh.Key.begin());
  std::optional<core::WallTime> expires;
  if (reply.value("expires", json()).is_string())
    expires = parseTime(reply["expires"].get<std::string>());
  {
    std::lock_guard lk(mu);
    cred = fresh;
    credExp = expires.value_or(core::WallTime{});
  }
  return fresh;
}

void App::refreshTicket() {
  SessionPtr g, a, v;
  core::WallTime exp;
  bool backend;
  {
    std::lock_guard lk(mu);
    g = session;
    a = appSession;
    v = voiceSession;
    exp = credExp;
    backend = acct != nullptr;
  }
  if (!backend) return;
  SessionPtr primary = g ? g : a ? a : v;
  const auto now = deps_.wallNow ? deps_.wallNow() : std::chrono::system_clock::now();
  if (!primary || exp - now > kTicketRenew) return;

  auto [c, cancel] = core::Context::WithTimeout(baseCtx(), kRenewTimeout);
  auto t = ticket(c, true);
  cancel();
  if (!t) {
    log.Warn("не удалось обновить ключ доступа", {{"err", t.error()}});
    return;
  }
  if (auto err = primary->SetCredentials(*t)) {
    log.Warn("новый ключ доступа не применён", {{"err", err}});
    return;
  }
  if (a && a != primary) {
    if (auto err = a->SetCredentials(*t)) {
      log.Warn("новый ключ доступа для браузеров не применён", {{"err", err}});
    }
  }
  if (v && v != primary) {
    if (auto err = v->SetCredentials(*t)) {
      log.Warn("новый ключ доступа для Discord не применён", {{"err", err}});
    }
  }
  core::WallTime until;
  {
    std::lock_guard lk(mu);
    until = credExp;
  }
  std::time_t tt = std::chrono::system_clock::to_time_t(until);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  log.Info("ключ доступа обновлён", {{"until", std::string(hhmm)}});
}

core::Error App::refreshAccount(const core::Context&) {
  // The account refresh (who is signed in, the relay lists) comes with the backend client;
  // without one there is nothing to refresh.
  return {};
}

void App::reportActivity() {
  // Activity reports go to the backend only; without a client nothing is sent.
}

}  // namespace vb::gui
