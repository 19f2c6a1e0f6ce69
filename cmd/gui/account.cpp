// The backend client at start-up, sign-in, the saved login, the account's own requests and their
// page methods. The session token lives in `token_` (under `mu_`) and, protected, in the
// settings; every backend request is made with `mu_` released.
#include "cmd/gui/access.h"

#include "internal/api/records.h"
#include "internal/browserlogin/browserlogin.h"
#include "internal/settings/protect.h"

#include <utility>

namespace vb::gui {

using namespace std::chrono_literals;

namespace {

const core::Error ErrAccountsOff = core::Error::New("аккаунты выключены");
const core::Error ErrSignInFirst = core::Error::New("Войдите в аккаунт.");

// Deadlines of the account's requests; the client's own 15 s limit applies inside each.
constexpr auto kAuthCallTimeout = 20s;
constexpr auto kLogoutTimeout = 5s;
constexpr auto kProvidersTimeout = 10s;
// How long a browser sign-in waits for the user to finish on the provider's page.
constexpr auto kBrowserLoginLimit = 5min;

bool isUnauthorized(const core::Error& err) {
  const auto* ae = err.as<api::ApiError>();
  return ae && ae->Status == 401;
}

}  // namespace

AccountAccess::AccountAccess(Runtime& rt, SettingsStore& settings, Servers& servers,
                             Updates& updates)
    : rt_(rt), settings_(settings), servers_(servers), updates_(updates) {}

void AccountAccess::publish(AccountEvent e) {
  for (const auto& f : subscribers_) f(e);
}

AccountView AccountAccess::view() const {
  std::lock_guard lk(mu_);
  return account_;
}

void AccountAccess::setToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

core::Result<std::string> AccountAccess::protect(std::string_view plain) const {
  const auto& f = rt_.deps().protect;
  return f ? f(plain) : settings::Protect(plain);
}

core::Result<std::string> AccountAccess::unprotect(std::string_view text) const {
  const auto& f = rt_.deps().unprotect;
  return f ? f(text) : settings::Unprotect(text);
}

bool AccountAccess::enabled() const {
  std::lock_guard lk(mu_);
  return acct_ != nullptr;
}

void AccountAccess::Init() {
  const Deps& deps = rt_.deps();
  const settings::Settings st = settings_.Snapshot();
  const std::string configured = st.BackendURL, saved = st.AccountToken, email = st.AccountEmail;
  std::shared_ptr<AccountAPI> client = deps.acct;
  std::string base;
  if (auto b = api::ResolveBase(deps.builtinBackend, configured)) {
    base = std::move(*b);
    if (!client && !base.empty()) {
      client = api::Client::New(base, {.Version = kVersion, .Computer = std::nullopt});
    }
  } else if (!client) {
    rt_.log().Error("аккаунты выключены", {{"err", b.error()}});
  }

  std::string tok;
  core::Error unreadable;
  if (client && !saved.empty()) {
    if (auto t = unprotect(saved)) {
      tok = std::move(*t);
    } else {
      unreadable = t.error();
    }
  }
  {
    std::lock_guard lk(mu_);
    acct_ = client;
    base_ = base;
    servers_.setBackend(client != nullptr);
    account_ = AccountView{};
    account_.Enabled = client != nullptr;
    account_.Email = email;
    token_ = tok;
    account_.LoggedIn = !tok.empty();
  }
  if (unreadable) {
    // The value stays in the file until the next sign-in or sign-out overwrites it.
    rt_.log().Warn("сохранённый вход не читается, нужен повторный вход", {{"err", unreadable}});
  }
  if (client) {
    rt_.log().Info("аккаунты включены", {{"backend", base}, {"logged_in", !tok.empty()}});
  }
}

core::Error AccountAccess::authCall(const std::string& path, const json& body, json* out) {
  std::shared_ptr<AccountAPI> acct;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
  }
  if (!acct) return ErrAccountsOff;
  auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kAuthCallTimeout);
  core::Error err = acct->call(c, "POST", path, "", &body, out);
  cancel();
  return err;
}

core::Error AccountAccess::accountCall(const std::string& method, const std::string& path,
                                       const json* body, json* out) {
  std::shared_ptr<AccountAPI> acct;
  std::string tok;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
    tok = token_;
  }
  if (!acct || tok.empty()) return ErrSignInFirst;
  auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kAuthCallTimeout);
  core::Error err = acct->call(c, method, path, tok, body, out);
  cancel();
  if (isUnauthorized(err) && loseLoginIfCurrent(tok, err)) rt_.emitState();
  return err;
}

bool AccountAccess::loseLoginIfCurrent(const std::string& tok, const core::Error& cause) {
  std::lock_guard lk(mu_);
  if (token_.empty() || token_ != tok) return false;
  loseLoginLocked(cause);
  return true;
}

core::Error AccountAccess::saveLoginLocked(const std::string& email, const std::string& tok) {
  auto prot = protect(tok);
  if (!prot) return core::Errorf("не удалось сохранить вход: {}", prot.error());
  token_ = tok;
  account_ = AccountView{};
  account_.Enabled = true;
  account_.LoggedIn = true;
  account_.Email = email;
  return settings_.SetLogin(email, *prot);
}

void AccountAccess::clearLoginLocked() {
  token_.clear();
  servers_.forgetAccount();
  cred_ = protocol::Credentials{};
  credExp_ = core::WallTime{};
  const std::string email = account_.Email;
  account_ = AccountView{};
  account_.Enabled = true;
  account_.Email = email;
  (void)settings_.ClearLoginToken();  // logged there; the login is gone from memory either way
}

void AccountAccess::loseLoginLocked(const core::Error& cause) {
  clearLoginLocked();
  if (const auto* ae = cause.as<api::ApiError>(); ae && ae->Code == "other_device") {
    account_.Notice = ae->Message;
    rt_.log().Warn("вход выполнен на другом компьютере — здесь вход сброшен");
  }
}

core::Result<SignIn> AccountAccess::finishLogin(const json& reply) {
  auto r = api::DecodeSession(reply);
  if (!r) return core::Fail(r.error());
  if (r->Status == "verify" || r->Token.empty()) return SignIn{"verify", r->Email};
  // The account's own spelling of the address; a backend that leaves it out gets the one the
  // step named rather than an empty one.
  const std::string email = !r->UserEmail.empty() ? r->UserEmail : r->Email;
  {
    std::lock_guard lk(mu_);
    if (auto err = saveLoginLocked(email, r->Token)) return core::Fail(err);
  }
  rt_.log().Info("вход в аккаунт", {{"email", email}});
  {
    auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), kAuthCallTimeout);
    (void)Refresh(c);
    cancel();
  }
  // A boost that waited for access can start now.
  publish(AccountEvent::SignedIn);
  return SignIn{"ok", email};
}

core::Result<SignIn> AccountAccess::Register(const std::string& email,
                                             const std::string& password) {
  json reply;
  if (auto err =
          authCall("/api/auth/register", {{"email", email}, {"password", password}}, &reply)) {
    return core::Fail(err);
  }
  auto r = api::DecodeSession(reply);
  if (!r) return core::Fail(r.error());
  return SignIn{"verify", r->Email};
}

core::Result<SignIn> AccountAccess::Verify(const std::string& email, const std::string& code) {
  json reply;
  if (auto err = authCall("/api/auth/verify", {{"email", email}, {"code", code}}, &reply)) {
    return core::Fail(err);
  }
  return finishLogin(reply);
}

core::Result<SignIn> AccountAccess::Login(const std::string& email, const std::string& password) {
  json reply;
  if (auto err = authCall("/api/auth/login", {{"email", email}, {"password", password}}, &reply)) {
    return core::Fail(err);
  }
  // The backend may leave the address out when it asks for a code: the page shows the typed one.
  if (reply.is_object() && (!reply.contains("email") || !reply["email"].is_string() ||
                            reply["email"].get<std::string>().empty())) {
    reply["email"] = email;
  }
  return finishLogin(reply);
}

core::Error AccountAccess::ResendCode(const std::string& email, bool reset) {
  return authCall("/api/auth/resend", {{"email", email}, {"purpose", reset ? "reset" : "verify"}},
                  nullptr);
}

core::Error AccountAccess::ForgotPassword(const std::string& email) {
  return authCall("/api/auth/forgot", {{"email", email}}, nullptr);
}

core::Result<SignIn> AccountAccess::ResetPassword(const std::string& email, const std::string& code,
                                                  const std::string& password) {
  json reply;
  if (auto err = authCall("/api/auth/reset",
                          {{"email", email}, {"code", code}, {"password", password}}, &reply)) {
    return core::Fail(err);
  }
  return finishLogin(reply);
}

core::Result<SignIn> AccountAccess::LoginBrowser(const std::string& via) {
  std::string base;
  {
    std::lock_guard lk(mu_);
    if (!acct_) return core::Fail(ErrAccountsOff);
    base = base_;
  }
  const core::Duration limit = rt_.deps().browserLoginLimit > core::Duration{}
                                   ? rt_.deps().browserLoginLimit
                                   : core::Duration(kBrowserLoginLimit);
  // Under the window's context as well, so that quitting ends the wait at once.
  auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), limit);
  uint64_t mine;
  {
    std::lock_guard lk(browserMu_);
    if (browserCancel_) browserCancel_();  // the older wait ends with "Вход отменён."
    browserCancel_ = cancel;
    mine = ++browserGen_;
  }
  auto release = [this, mine, cancel = cancel] {
    {
      std::lock_guard lk(browserMu_);
      if (browserGen_ == mine) browserCancel_ = nullptr;
    }
    cancel();
  };
  rt_.log().Info("вход через браузер", {{"via", via}});
  auto open = [this](const std::string& url) {
    Host* h = rt_.host();
    if (!h) return;  // no window yet: nothing to open it from
    if (auto err = h->OpenURL(url)) rt_.log().Warn("не удалось открыть браузер", {{"err", err}});
  };
  auto got = browserlogin::WaitCode(c, base, via, open);
  if (!got) {
    release();
    return core::Fail(got.error());
  }
  json reply;
  // The verifier binds the code to the sign-in this program started (see browserlogin.h).
  if (auto err = authCall("/api/auth/app-handoff/redeem",
                          {{"code", got->Code}, {"verifier", got->Verifier}}, &reply)) {
    release();
    return core::Fail(err);
  }
  release();
  auto r = api::DecodeSession(reply);
  if (!r) return core::Fail(r.error());
  if (r->Status == "verify" || r->Token.empty()) return SignIn{"verify", r->Email};
  const std::string email = !r->UserEmail.empty() ? r->UserEmail : r->Email;
  std::string dropped;
  {
    std::lock_guard lk(mu_);
    dropped = std::exchange(arrivedToken_, r->Token);
    arrivedReply_ = reply;
  }
  if (!dropped.empty()) endSession(dropped);
  rt_.log().Info("вход через браузер: аккаунт ждёт подтверждения", {{"email", email}});
  if (Host* h = rt_.host()) h->ShowWindow();
  return SignIn{"confirm", email};
}

core::Result<SignIn> AccountAccess::ConfirmBrowserLogin(bool yes) {
  json reply;
  std::string token;
  {
    std::lock_guard lk(mu_);
    reply = std::exchange(arrivedReply_, nullptr);
    token = std::exchange(arrivedToken_, "");
  }
  if (token.empty()) {
    return core::Fail(
        core::Error::New("Вход через браузер не ждёт подтверждения. Начните его снова."));
  }
  if (yes) return finishLogin(reply);
  endSession(token);
  rt_.log().Info("вход через браузер отклонён пользователем");
  return SignIn{"declined", ""};
}

void AccountAccess::endSession(const std::string& token) {
  std::shared_ptr<AccountAPI> acct;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
  }
  if (!acct) return;
  auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kLogoutTimeout);
  (void)acct->call(c, "POST", "/api/auth/logout", token, nullptr, nullptr);
  cancel();
}

void AccountAccess::CancelBrowserLogin() {
  std::lock_guard lk(browserMu_);
  if (browserCancel_) browserCancel_();
}

std::pair<json, core::Error> AccountAccess::AuthProviders() {
  std::shared_ptr<AccountAPI> acct;
  {
    std::lock_guard lk(mu_);
    acct = acct_;
  }
  if (!acct) return {json::object(), {}};
  auto [c, cancel] = core::Context::WithTimeout(core::Context::Background(), kProvidersTimeout);
  json out;
  core::Error err = acct->call(c, "GET", "/api/auth/providers", "", nullptr, &out);
  cancel();
  if (err) return {json::object(), err};
  if (!out.is_object()) return {json::object(), {}};
  return {out, {}};
}

void AccountAccess::Logout() {
  std::shared_ptr<AccountAPI> acct;
  std::string tok;
  publish(AccountEvent::SigningOut);
  {
    std::lock_guard lk(mu_);
    acct = acct_;
    tok = token_;
    if (acct_) clearLoginLocked();
  }
  if (acct && !tok.empty()) endSession(tok);
  publish(AccountEvent::SignedOut);  // the sessions stop
  rt_.log().Info("выход из аккаунта");
}

std::pair<json, core::Error> AccountAccess::Devices() {
  json reply;
  if (auto err = accountCall("GET", "/api/account/devices", nullptr, &reply)) {
    return {nullptr, err};
  }
  if (!reply.is_object() || !reply.contains("devices") || !reply["devices"].is_array()) {
    return {nullptr, {}};
  }
  return {reply["devices"], {}};
}

core::Error AccountAccess::LogoutOthers() {
  return accountCall("POST", "/api/account/logout-others", nullptr, nullptr);
}

core::Error AccountAccess::ChangePassword(const std::string& current, const std::string& next) {
  const json body = {{"current", current}, {"new", next}};
  auto err = accountCall("POST", "/api/account/password", &body, nullptr);
  if (!err) rt_.log().Info("пароль изменён");
  return err;
}

core::Error AccountAccess::ChangeEmail(const std::string& email, const std::string& password) {
  const json body = {{"email", email}, {"password", password}};
  return accountCall("POST", "/api/account/email", &body, nullptr);
}

core::Error AccountAccess::ConfirmEmail(const std::string& code) {
  const json body = {{"code", code}};
  json reply;
  if (auto err = accountCall("POST", "/api/account/email/confirm", &body, &reply)) return err;
  auto r = api::DecodeSession(reply);
  if (!r) return r.error();
  if (r->UserEmail.empty()) return core::Error::New("ответ сервера не читается");
  core::Error err;
  {
    std::lock_guard lk(mu_);
    account_.Email = r->UserEmail;
    err = settings_.SetAccountEmail(r->UserEmail);
  }
  rt_.log().Info("почта изменена", {{"email", r->UserEmail}});
  return err;
}

core::Error AccountAccess::RefreshNow() {
  auto [c, cancel] = core::Context::WithTimeout(rt_.ctx(), kAuthCallTimeout);
  core::Error err = Refresh(c);
  cancel();
  return err;
}

// The page methods: sign-in steps answer with an AuthResult (the State included), the rest as
// the page expects (the State, a value, or only an error).

std::pair<AuthResult, core::Error> authAnswer(const core::Result<SignIn>& r,
                                              const std::function<State()>& state) {
  if (!r) return {AuthResult{}, r.error()};
  return {AuthResult{r->Status, r->Email, state()}, {}};
}

void AccountAccess::Bind(Binder& b) {
  const Binder::StateSource st = b.stateSource();
  using S = const std::string&;
  b.Method("Register", [this, st](S e, S p) { return authAnswer(Register(e, p), st); });
  b.Method("Verify", [this, st](S e, S c) { return authAnswer(Verify(e, c), st); });
  b.Method("Login", [this, st](S e, S p) { return authAnswer(Login(e, p), st); });
  b.Method("ResendCode", [this](S e, bool reset) { return ResendCode(e, reset); });
  b.Method("ForgotPassword", [this](S e) { return ForgotPassword(e); });
  b.Method("ResetPassword",
           [this, st](S e, S c, S p) { return authAnswer(ResetPassword(e, c, p), st); });
  b.Method("LoginBrowser", [this, st](S via) { return authAnswer(LoginBrowser(via), st); });
  b.Method("ConfirmBrowserLogin",
           [this, st](bool yes) { return authAnswer(ConfirmBrowserLogin(yes), st); });
  b.Method("CancelBrowserLogin", [this] { CancelBrowserLogin(); });
  b.Method("AuthProviders", [this] { return AuthProviders(); });
  b.Command("Logout", [this] {
    Logout();
    return core::Error();
  });
  b.Method("Devices", [this] { return Devices(); });
  b.Method("LogoutOthers", [this] { return LogoutOthers(); });
  b.Method("ChangePassword", [this](S cur, S next) { return ChangePassword(cur, next); });
  b.Method("ChangeEmail", [this](S e, S p) { return ChangeEmail(e, p); });
  b.Command("ConfirmEmail", [this](S code) { return ConfirmEmail(code); });
  b.Command("RefreshAccount", [this] { return RefreshNow(); });
}

}  // namespace vb::gui
