// Store: everything the backend keeps between requests, behind one interface.
//
// Handlers see only this interface, so another database (PostgreSQL for an operator who outgrows
// one machine) is one more implementation of it, with no handler touched. Times are Unix seconds.
// Every lookup that may find nothing returns std::optional inside the Result; a Result error is
// always a storage failure, never "not found".
//
//   auto st = OpenSqliteStore("/var/lib/vorna/backend.db");
//   (*st)->Transaction([&](Store& tx) -> core::Error { ...; return {}; });
//
// Thread safety: every method may be called from any thread. Transaction runs its function with
// the store locked for the calling thread; calls on `tx` inside it are part of the transaction,
// and the changes are kept only when the function returns no error.
#pragma once

#include "internal/core/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vb::backend {

using core::Error;
using core::Result;

// CreateUser and UpdateEmail fail with an error that is() this when the address is taken.
extern const Error ErrEmailTaken;

struct User {
  int64_t ID = 0;
  std::string Email;  // canonical: trimmed, lower case
  std::string PasswordHash;
  int64_t CreatedAt = 0;
  bool Verified = false;
  bool Disabled = false;
};

// One e-mail code of a user. One per purpose ("reset", "email"), except registrations
// ("verify"), several of which may wait side by side, each with the password it chose.
struct Code {
  int64_t UserID = 0;
  std::string Purpose;
  std::string Hash;      // SHA-256 of the user id and the code, hex
  std::string NewEmail;  // the address being confirmed, for purpose "email"
  int64_t Expires = 0;
  int Tries = 0;
  // A registration's password, set on the account when this code confirms it; empty: none.
  std::string PasswordHash;
};

// A signed-in session: one token. A revoked one is kept so that its next call can say why.
struct Session {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string TokenHash;  // SHA-256 of the token, hex
  std::string Computer;   // X-Vorna-Device of the sign-in
  std::string Agent;      // User-Agent of the sign-in
  bool App = false;       // signed in from our program
  std::string IP;
  int64_t CreatedAt = 0;
  int64_t LastSeen = 0;
  int64_t RevokedAt = 0;  // 0 while the session is valid
  std::string RevokedCode;
  std::string RevokedMessage;
};

// The latest activity report of a session.
struct Activity {
  int64_t SessionID = 0;
  std::string Game;
  std::string GameName;
  bool Running = false;
  std::vector<std::string> Apps;
  int64_t At = 0;
};

struct Revocation {
  int64_t At = 0;
  std::string Code;
  std::string Message;
};

class Store {
 public:
  virtual ~Store() = default;

  // Runs fn inside one transaction; rolled back when fn returns an error (which is returned).
  virtual Error Transaction(const std::function<Error(Store& tx)>& fn) = 0;

  virtual Result<User> CreateUser(const std::string& email, const std::string& passwordHash,
                                  int64_t now) = 0;
  virtual Result<std::optional<User>> UserByEmail(const std::string& email) = 0;
  virtual Result<std::optional<User>> UserByID(int64_t id) = 0;
  virtual Result<std::vector<User>> Users() = 0;
  virtual Error SetVerified(int64_t userID) = 0;
  virtual Error SetPassword(int64_t userID, const std::string& passwordHash) = 0;
  virtual Error SetEmail(int64_t userID, const std::string& email) = 0;
  virtual Error SetDisabled(int64_t userID, bool disabled) = 0;

  // Replaces the user's codes of the same purpose.
  virtual Error PutCode(const Code& c) = 0;
  // Adds c beside the user's other codes of its purpose, keeping the `keep` newest.
  virtual Error AddCode(const Code& c, int keep) = 0;
  // The newest code of the purpose (latest expiry).
  virtual Result<std::optional<Code>> GetCode(int64_t userID, const std::string& purpose) = 0;
  virtual Result<std::optional<Code>> CodeByHash(int64_t userID, const std::string& purpose,
                                                 const std::string& hash) = 0;
  // Counts a wrong try against every code of the purpose.
  virtual Error AddCodeTry(int64_t userID, const std::string& purpose) = 0;
  // Deletes every code of the purpose.
  virtual Error DeleteCode(int64_t userID, const std::string& purpose) = 0;

  // Fills in s.ID.
  virtual Error CreateSession(Session& s) = 0;
  virtual Result<std::optional<Session>> SessionByTokenHash(const std::string& hash) = 0;
  // Valid (not revoked) sessions of a user, oldest first.
  virtual Result<std::vector<Session>> ActiveSessions(int64_t userID) = 0;
  virtual Error TouchSession(int64_t sessionID, int64_t now, const std::string& ip) = 0;
  virtual Error RevokeSession(int64_t sessionID, const Revocation& why) = 0;
  // Revokes every valid session of the user except `keep` (0 keeps none).
  virtual Error RevokeUserSessions(int64_t userID, int64_t keep, const Revocation& why) = 0;
  // Forgets sessions revoked before `before` (their reason is no longer worth telling) and
  // sessions last used before `unusedBefore` (long expired).
  virtual Error PurgeRevoked(int64_t before, int64_t unusedBefore) = 0;

  virtual Error PutActivity(const Activity& a) = 0;
  virtual Result<std::optional<Activity>> GetActivity(int64_t sessionID) = 0;
};

// Opens (creating when missing) the SQLite database at path and brings its schema up to date.
// ":memory:" gives a private in-memory database (tests).
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);

}  // namespace vb::backend
