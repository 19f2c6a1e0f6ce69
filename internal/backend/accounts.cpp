// Accounts: registration and its confirmation, passwords (sign-in, reset, change), the
// account's e-mail address, and the codes that letters carry.
#include "internal/backend/service.h"
#include "internal/backend/service_internal.h"

#include <fmt/format.h>

namespace vb::backend {

using namespace svc;

namespace {

// Any purpose other than "reset" and "email" gets the registration text, so a new purpose needs
// its own branch. The ten minutes are plain text here, while the real expiry is set from
// CodeTTLSec in sendCode: change the two together.
Letter codeLetter(const std::string& purpose, const std::string& to, const std::string& code) {
  if (purpose == "reset")
    return Letter{to, "Сброс пароля Vorna Zever",
                  "Здравствуйте!\n\nКод для сброса пароля: " + code +
                      "\n\nКод действует 10 минут. Если вы не просили сбросить пароль, просто "
                      "удалите это письмо — пароль останется прежним.\n\nVorna Zever\n"};
  if (purpose == "email")
    return Letter{to, "Подтверждение новой почты Vorna Zever",
                  "Здравствуйте!\n\nКод для подтверждения нового адреса: " + code +
                      "\n\nКод действует 10 минут. Если вы не меняли почту в Vorna Zever, просто "
                      "удалите это письмо.\n\nVorna Zever\n"};
  return Letter{to, "Код подтверждения Vorna Zever",
                "Здравствуйте!\n\nВаш код подтверждения: " + code +
                    "\n\nКод действует 10 минут. Если вы не регистрировались в Vorna Zever, "
                    "просто удалите это письмо.\n\nVorna Zever\n"};
}

// To the owner of a confirmed address that someone tried to register again.
Letter takenLetter(const std::string& to) {
  return Letter{to, "Попытка регистрации в Vorna Zever",
                "Здравствуйте!\n\nКто-то (возможно, вы) пытался зарегистрироваться в Vorna Zever "
                "с этим адресом, но аккаунт с ним уже есть. Если это были вы, войдите в "
                "программу или восстановите пароль. Если нет, просто удалите это письмо — с "
                "аккаунтом ничего не случилось.\n\nVorna Zever\n"};
}

}  // namespace

// Run wraps the lambda's own Result in a second one. The and_then step flattens them, so the
// caller sees a single error, whether the job was not run (busy, client gone) or the hashing
// itself failed.
core::Result<std::string> Service::hashPassword(const std::string& password, const Request& r) {
  return hashing_
      ->Run<core::Result<std::string>>([&] { return HashPassword(password, opts_.Cost); },
                                       r.ClientGone)
      .and_then([](core::Result<std::string> h) { return h; });
}

// An error means the check gave no verdict; false means the password does not match. Callers keep
// the two apart, since a missing verdict must not count as a wrong password.
core::Result<bool> Service::verifyPassword(const std::string& hash, const std::string& password,
                                           const Request& r) {
  return hashing_->Run<bool>([&] { return VerifyPassword(hash, password); }, r.ClientGone);
}

// Turns an error from hashPassword or verifyPassword into a reply. A busy pool and a departed
// client both get a 503 that asks for a retry; anything else is handled as an internal error.
Response Service::hashFailure(const core::Error& e) const {
  if (!e.is(ErrHashBusy) && !e.is(ErrClientGone)) return internal(e);
  Response busy =
      Response::Error(503, "busy", "Сервер перегружен. Попробуйте ещё раз через несколько секунд.");
  busy.Headers.push_back({"Retry-After", std::to_string(HashRetryAfterSec)});
  return busy;
}

// Returns nothing on success and a ready reply on failure, which callers pass on as it is. The
// other helpers here that return an optional Response work the same way.
std::optional<Response> Service::sendLetter(const Letter& l, int64_t t) {
  if (auto wait = letters_.Blocked(l.To, t)) return tooMany(*wait);
  // Fail here counts a letter, not an error. It runs before the sending, so a letter that the mail
  // server refuses still uses up part of the address's allowance.
  letters_.Fail(l.To, t);
  if (core::Error e = mail_.Send(l)) {
    log_.Error("письмо не отправлено", {{"err", e}});
    return Response::Error(503, "mail_failed", "Не удалось отправить письмо. Попробуйте позже.");
  }
  return std::nullopt;
}

std::optional<Response> Service::sendCode(const User& u, const std::string& purpose,
                                          const std::string& to, const std::string& newEmail,
                                          int64_t t, const std::string& passwordHash) {
  // sendLetter checks this limit again, but by then the code is stored. Without the early check a
  // refused call would leave behind a code that no letter carried.
  if (auto wait = letters_.Blocked(to, t)) return tooMany(*wait);
  std::string code = NewCode();
  // Only a hash of the code, made together with the user's ID, goes to the store; the plain code
  // leaves in the letter. The new address and the password hash wait in the same record until the
  // code is confirmed.
  Code c{u.ID, purpose, CodeHash(u.ID, code), newEmail, t + CodeTTLSec, 0, passwordHash};
  // Registrations wait side by side (as many as the letter limit lets out), so a stranger's
  // registration of the same address does not void the code in the owner's letter.
  core::Error e = purpose == "verify" ? store_.AddCode(c, LetterLimit) : store_.PutCode(c);
  if (e) return internal(e);
  return sendLetter(codeLetter(purpose, to, code), t);
}

// Works in two lookups. GetCode tells whether a code is waiting for this purpose and whether it is
// expired or out of tries; CodeByHash then finds the record that fits what was typed, as several
// registration codes may be open at once. On success the code is spent and the matching record is
// copied to out, if given.
std::optional<Response> Service::checkCode(const User& u, const std::string& purpose,
                                           const std::string& code, const std::string& ip,
                                           int64_t t, Code* out) {
  if (auto wait = codes_.Blocked(u.Email, ip, t)) return tooMany(*wait);
  auto c = store_.GetCode(u.ID, purpose);
  if (!c) return internal(c.error());
  if (!*c) {
    codes_.Fail(u.Email, ip, t);
    return invalidCode();
  }
  // A code is good while t is below Expires: with Expires at 1600 it passes at 1599 and is refused
  // at 1600.
  if ((*c)->Expires <= t)
    return Response::Error(400, "code_expired", "Срок действия кода истёк. Запросите новый код.");
  // Checked before the typed code is compared, so even the right code is refused once the tries
  // are used up.
  if ((*c)->Tries >= MaxCodeTries)
    return Response::Error(400, "code_attempts",
                           "Слишком много неверных попыток. Запросите новый код.");
  auto match = store_.CodeByHash(u.ID, purpose, CodeHash(u.ID, code));
  if (!match) return internal(match.error());
  // The matching record may not be the one GetCode returned, so its own expiry is checked too. A
  // wrong guess is counted twice: in the limiter for this address and IP, and on the stored code.
  if (!*match || (*match)->Expires <= t) {
    codes_.Fail(u.Email, ip, t);
    if (core::Error e = store_.AddCodeTry(u.ID, purpose)) return internal(e);
    return invalidCode();
  }
  // The code is spent before the caller changes the account, so if a later step fails the user has
  // to ask for a new one.
  if (core::Error e = store_.DeleteCode(u.ID, purpose)) return internal(e);
  if (out) *out = **match;
  return std::nullopt;
}

Response Service::registerUser(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto pass = text(*body, "password");
  if (!rawEmail || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  if (auto bad = checkPassword(*pass)) return *bad;
  int64_t t = now();
  // The letter limit before the hash: a refused call costs nothing and changes nothing.
  if (auto wait = letters_.Blocked(*email, t)) return tooMany(*wait);
  // SECURITY: every address is hashed for, and every one gets the same answer, so neither the
  // answer nor its time tells a stranger whether the address has an account.
  auto hash = hashPassword(*pass, r);
  if (!hash) return hashFailure(hash.error());
  const Response asked = Response::Json(200, json{{"status", "verify"}, {"email", *email}});
  auto existing = store_.UserByEmail(*email);
  if (!existing) return internal(existing.error());
  if (*existing) {
    const User& u = **existing;
    // A disabled account gets the usual answer, but no letter is sent and nothing is stored.
    if (u.Disabled) return asked;
    if (u.Verified) {
      // The owner hears of it (it may have been them, having forgotten); nothing changes.
      if (auto fail = sendLetter(takenLetter(u.Email), t)) return *fail;
      return asked;
    }
    // SECURITY: an unconfirmed address stays as it is; the new password waits with its own
    // code, and only that code, from the owner's mailbox, puts it on the account.
    if (auto fail = sendCode(u, "verify", u.Email, "", t, *hash)) return *fail;
    return asked;
  }
  auto created = store_.CreateUser(*email, *hash, t);
  if (!created) {
    // Registered at the same moment by another call: that call's registration stands.
    if (created.error().is(ErrEmailTaken)) return asked;
    return internal(created.error());
  }
  log_.Info("новый пользователь", {{"user", created->ID}});
  // The same hash goes to the new account and to its code, because verify sets the password from
  // the code that was used. If the letter fails, the account stays unconfirmed, and registering
  // again takes the branch above.
  if (auto fail = sendCode(*created, "verify", created->Email, "", t, *hash)) return *fail;
  return asked;
}

// Confirms a registration and signs the user in. The password that counts is the one stored with
// the code used: if someone registers an address with password A and its owner then registers it
// with password B, the code from the second letter puts B on the account.
Response Service::verify(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto code = text(*body, "code");
  if (!rawEmail || !code) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  // Follows the same steps as checkCode for a user with no waiting code: limiter, counted failure,
  // same reply. An unknown address therefore looks like a wrong code.
  if (!*u) {
    if (auto wait = codes_.Blocked(*email, r.ClientIP, t)) return tooMany(*wait);
    codes_.Fail(*email, r.ClientIP, t);
    return invalidCode();
  }
  if ((*u)->Disabled)
    return Response::Error(403, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  Code used;
  if (auto fail = checkCode(**u, "verify", *code, r.ClientIP, t, &used)) return *fail;
  // Both changes go in one transaction, so the account is not confirmed while still holding
  // another registration's password. A code without a hash leaves the password alone.
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (!used.PasswordHash.empty())
      if (core::Error se = tx.SetPassword((*u)->ID, used.PasswordHash)) return se;
    return tx.SetVerified((*u)->ID);
  });
  if (e) return internal(e);
  (*u)->Verified = true;
  // Brings the local copy in line with the store, since startSession is given this copy and not a
  // fresh read.
  if (!used.PasswordHash.empty()) (*u)->PasswordHash = used.PasswordHash;
  return startSession(**u, r, t);
}

Response Service::login(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto pass = text(*body, "password");
  if (!rawEmail || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  if (auto wait = logins_.Blocked(*email, r.ClientIP, t)) return tooMany(*wait);
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  // SECURITY: an unknown address is checked against a stand-in hash, so a wrong password costs
  // the same time whether or not the address has an account.
  const std::string& against = *u ? (*u)->PasswordHash : decoyHash_;
  bool ok = false;
  // An overlong password is not hashed at all; ok stays false, and it is counted and answered like
  // any wrong password.
  if (pass->size() <= MaxPasswordBytes) {
    auto v = verifyPassword(against, *pass, r);
    if (!v) return hashFailure(v.error());
    ok = *v && *u;
  }
  if (!ok) {
    logins_.Fail(*email, r.ClientIP, t);
    return Response::Error(401, "invalid_credentials", "Неверная почта или пароль.");
  }
  // Comes after the password check, so the blocked state is told only to someone who knows the
  // password.
  if ((*u)->Disabled)
    return Response::Error(403, "account_disabled",
                           "Аккаунт заблокирован. Напишите в поддержку Vorna Zever.");
  if (!(*u)->Verified) {
    // The right password of an unconfirmed address: a fresh code, unless a valid one is out.
    auto c = store_.GetCode((*u)->ID, "verify");
    if (!c) return internal(c.error());
    // The current hash travels with the code, so confirming that code keeps the password just
    // checked. While a usable code is out, no letter is sent and the letter allowance is
    // untouched.
    if (!*c || (*c)->Expires <= t || (*c)->Tries >= MaxCodeTries)
      if (auto fail = sendCode(**u, "verify", (*u)->Email, "", t, (*u)->PasswordHash)) return *fail;
    return Response::Json(200, json{{"status", "verify"}, {"email", (*u)->Email}});
  }
  return startSession(**u, r, t);
}

Response Service::resend(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto purpose = text(*body, "purpose");
  // The purpose goes on to sendCode as it came, so the list is closed here. An "email" code needs
  // a signed-in user and a new address, which this call does not have.
  if (!rawEmail || !purpose || (*purpose != "verify" && *purpose != "reset")) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  // Unknown and already confirmed addresses get the same quiet answer, so the call does not
  // tell strangers which addresses have accounts.
  bool send = *u && !(*u)->Disabled && (*purpose == "reset" || !(*u)->Verified);
  // For a confirmed, enabled account "reset" sends a letter and "verify" does not; for an unknown
  // or disabled one neither does.
  if (send)
    if (auto fail = sendCode(**u, *purpose, (*u)->Email, "", t)) return *fail;
  return Response::Json(200, json::object());
}

Response Service::forgot(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  if (!rawEmail) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  // An unconfirmed account gets a letter too, because reset confirms the address along with
  // setting the password.
  if (*u && !(*u)->Disabled)
    if (auto fail = sendCode(**u, "reset", (*u)->Email, "", t)) return *fail;
  return Response::Json(200, json::object());
}

Response Service::reset(const Request& r) {
  auto body = objectBody(r);
  if (!body) return badRequest();
  auto rawEmail = text(*body, "email");
  auto code = text(*body, "code");
  auto pass = text(*body, "password");
  if (!rawEmail || !code || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  // Checked before the code, so a password that breaks the rules does not cost the user a code.
  if (auto bad = checkPassword(*pass)) return *bad;
  int64_t t = now();
  auto u = store_.UserByEmail(*email);
  if (!u) return internal(u.error());
  // A disabled account is treated as an unknown address, with the same limiter and the same reply.
  if (!*u || (*u)->Disabled) {
    if (auto wait = codes_.Blocked(*email, r.ClientIP, t)) return tooMany(*wait);
    codes_.Fail(*email, r.ClientIP, t);
    return invalidCode();
  }
  if (auto fail = checkCode(**u, "reset", *code, r.ClientIP, t, nullptr)) return *fail;
  // Hashing waits until the code has proved right, so guessed codes do not take up the hashing
  // pool.
  auto hash = hashPassword(*pass, r);
  if (!hash) return hashFailure(hash.error());
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (core::Error se = tx.SetPassword((*u)->ID, *hash)) return se;
    // Whoever knew the old password is out; the code proved the mailbox, so it is confirmed.
    if (core::Error se = tx.SetVerified((*u)->ID)) return se;
    // The 0 stands where password() passes the current session to keep: here there is none, so all
    // the user's sessions end. The new one is started after the transaction and is not caught by
    // this.
    return tx.RevokeUserSessions(
        (*u)->ID, 0,
        Revocation{t, "password_reset", "Пароль аккаунта сброшен. Войдите с новым паролем."});
  });
  if (e) return internal(e);
  log_.Info("пароль сброшен", {{"user", (*u)->ID}});
  return startSession(**u, r, t);
}

// Asks a signed-in user for the account password again before a sensitive change. It shares the
// login limiter, so wrong guesses here and at sign-in add up for the same address and IP.
std::optional<Response> Service::checkOwnPassword(const User& u, const std::string& password,
                                                  const Request& r, int64_t t,
                                                  const char* wrongText) {
  if (auto wait = logins_.Blocked(u.Email, r.ClientIP, t)) return tooMany(*wait);
  bool ok = false;
  if (password.size() <= MaxPasswordBytes) {
    auto v = verifyPassword(u.PasswordHash, password, r);
    if (!v) return hashFailure(v.error());
    ok = *v;
  }
  if (!ok) {
    logins_.Fail(u.Email, r.ClientIP, t);
    return Response::Error(403, "wrong_password", wrongText);
  }
  return std::nullopt;
}

Response Service::password(const Call& c) {
  const json& body = c.Body;
  auto cur = text(body, "current");
  auto next = text(body, "new");
  if (!cur || !next) return badRequest();
  if (auto bad = checkPassword(*next)) return *bad;
  int64_t t = now();
  if (auto bad = checkOwnPassword(c.U, *cur, c.Req, t, "Текущий пароль указан неверно."))
    return *bad;
  // Done before the transaction opens, so the slow hashing does not hold it.
  auto hash = hashPassword(*next, c.Req);
  if (!hash) return hashFailure(hash.error());
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    if (core::Error se = tx.SetPassword(c.U.ID, *hash)) return se;
    // The session making the call is passed as the one to keep, so the user stays signed in here
    // while the other sessions end.
    return tx.RevokeUserSessions(
        c.U.ID, c.S.ID,
        Revocation{t, "password_changed", "Пароль аккаунта изменён. Войдите с новым паролем."});
  });
  if (e) return internal(e);
  log_.Info("пароль изменён", {{"user", c.U.ID}});
  return Response::Json(200, json::object());
}

Response Service::email(const Call& c) {
  const json& body = c.Body;
  auto rawEmail = text(body, "email");
  auto pass = text(body, "password");
  if (!rawEmail || !pass) return badRequest();
  auto email = CanonicalEmail(*rawEmail);
  if (!email) return badEmail();
  int64_t t = now();
  // Comes before the lookup, so whether another address is taken is told only to someone who knows
  // this account's password.
  if (auto bad = checkOwnPassword(c.U, *pass, c.Req, t, "Пароль указан неверно.")) return *bad;
  if (*email == c.U.Email)
    return Response::Error(400, "same_email", "Это и есть текущий адрес аккаунта.");
  auto taken = store_.UserByEmail(*email);
  if (!taken) return internal(taken.error());
  // An early answer for the common case; the address may still be taken before the code is typed
  // in, so emailConfirm handles that error again.
  if (*taken) return Response::Error(409, "email_taken", "Этот адрес уже занят другим аккаунтом.");
  // The letter goes to the new address, to prove that the user can read it. Until emailConfirm
  // succeeds the account keeps the old one.
  if (auto fail = sendCode(c.U, "email", *email, *email, t)) return *fail;
  return Response::Json(200, json::object());
}

Response Service::emailConfirm(const Call& c) {
  const json& body = c.Body;
  auto code = text(body, "code");
  if (!code) return badRequest();
  int64_t t = now();
  Code used;
  if (auto fail = checkCode(c.U, "email", *code, c.Req.ClientIP, t, &used)) return *fail;
  // Whoever was signed in with the old address is out, as after a password change.
  core::Error e = store_.Transaction([&](Store& tx) -> core::Error {
    // The address comes from the stored code, not from the request, so it is the one the code was
    // sent to. If setting it fails, the function returns before any session is revoked.
    if (core::Error se = tx.SetEmail(c.U.ID, used.NewEmail)) return se;
    return tx.RevokeUserSessions(
        c.U.ID, c.S.ID, Revocation{t, "email_changed", "Почта аккаунта изменена. Войдите снова."});
  });
  if (e) {
    if (e.is(ErrEmailTaken))
      return Response::Error(409, "email_taken", "Этот адрес уже занят другим аккаунтом.");
    return internal(e);
  }
  log_.Info("почта изменена", {{"user", c.U.ID}});
  return Response::Json(200, json{{"user", json{{"email", used.NewEmail}}}});
}

}  // namespace vb::backend
