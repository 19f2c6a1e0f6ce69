#include "cmd/gui/access.h"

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

AccountAccess::AccountAccess(Runtime& rt) : rt_(rt), acct_(rt.deps().acct) {}

void AccountAccess::initLocked(const std::string& email) {
  account_ = AccountView{};
  account_.Enabled = acct_ != nullptr;
  account_.Email = email;
}

core::Result<protocol::Credentials> AccountAccess::Ticket(const core::Context& c, bool force) {
  std::string tok;
  protocol::Credentials held;
  core::WallTime exp;
  {
    std::lock_guard lk(rt_.mu());
    tok = token_;
    held = cred_;
    exp = credExp_;
  }
  if (!acct_) return core::Fail(core::Error::New("аккаунты выключены"));
  if (tok.empty()) {
    return core::Fail(core::Error::New("Войдите в аккаунт, чтобы включить ускорение."));
  }
  const auto now = rt_.wallNow();
  if (!force && held.HasTicket() && exp - now > kTicketReuse) return held;

  json reply;
  if (auto err = acct_->call(c, "POST", "/api/ticket", tok, nullptr, &reply)) {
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
    std::lock_guard lk(rt_.mu());
    cred_ = fresh;
    credExp_ = expires.value_or(core::WallTime{});
  }
  return fresh;
}

void AccountAccess::RenewTicket(const SessionPtr& game, const SessionPtr& browser,
                                const SessionPtr& voice) {
  const SessionPtr& primary = game ? game : browser ? browser : voice;
  if (!acct_ || !primary) return;
  core::WallTime exp;
  {
    std::lock_guard lk(rt_.mu());
    exp = credExp_;
  }
  if (exp - rt_.wallNow() > kTicketRenew) return;

  auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), kRenewTimeout);
  auto t = Ticket(c, true);
  cancel();
  if (!t) {
    rt_.log().Warn("не удалось обновить ключ доступа", {{"err", t.error()}});
    return;
  }
  if (auto err = primary->SetCredentials(*t)) {
    rt_.log().Warn("новый ключ доступа не применён", {{"err", err}});
    return;
  }
  if (browser && browser != primary) {
    if (auto err = browser->SetCredentials(*t)) {
      rt_.log().Warn("новый ключ доступа для браузеров не применён", {{"err", err}});
    }
  }
  if (voice && voice != primary) {
    if (auto err = voice->SetCredentials(*t)) {
      rt_.log().Warn("новый ключ доступа для Discord не применён", {{"err", err}});
    }
  }
  core::WallTime until;
  {
    std::lock_guard lk(rt_.mu());
    until = credExp_;
  }
  std::time_t tt = std::chrono::system_clock::to_time_t(until);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  rt_.log().Info("ключ доступа обновлён", {{"until", std::string(hhmm)}});
}

core::Error AccountAccess::Refresh(const core::Context&) {
  // The account refresh (who is signed in, the relay lists) comes with the backend client;
  // without one there is nothing to refresh.
  return {};
}

void AccountAccess::ReportActivity() {
  // Activity reports go to the backend only; without a client nothing is sent.
}

}  // namespace vb::gui
