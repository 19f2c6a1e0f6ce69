// The SQLite Store: one connection in WAL mode, every statement prepared once and reused, every
// value bound as a parameter (no SQL is ever built from input).
#include "internal/backend/store.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace vb::backend {

// Compared by identity through is(), so CreateUser and SetEmail must return this very object and
// not a new error with the same text. The extern declaration in store.h gives this const external
// linkage.
const Error ErrEmailTaken = Error::New("адрес уже занят");

// Schema script that migrate() cuts into numbered steps. It is declared outside the unnamed
// namespace below, because inside it the name would be local to this file and would not link.
extern const char* const MigrationsSql;

namespace {

// Reads the connection's last error text, so call it right after the failing call: another SQLite
// call on the same connection, even a ROLLBACK, may replace the message.
Error sqliteError(sqlite3* db, std::string_view what) {
  return core::Errorf("база данных: {}: {}", what, sqlite3_errmsg(db));
}

// One bound execution of a cached statement; resets the statement when done.
class Bound {
 public:
  // Borrows both pointers. The statement stays owned by the SqliteStore cache, which finalizes it,
  // so a Bound must not outlive the store.
  Bound(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  // Reset ends the statement's hold on the database, such as the read lock of a SELECT stopped at
  // its first row. Bindings survive a reset, so they are cleared separately; otherwise old values
  // would wait in the cached statement. Methods take the lock before creating their Bound, so this
  // runs while mu_ is still held.
  ~Bound() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  // Binding is positional: n_ counts up from 0 and SQLite numbers parameters from 1, so the order
  // of chained calls must match the order of the question marks in the SQL.
  Bound& Int(int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Bound& Text(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so v may be a temporary. The explicit
    // length keeps zero bytes inside the text.
    sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }
  // Columns count from 0, unlike parameters. Values are valid only while the statement stands on a
  // row, that is after Step() gave SQLITE_ROW and before the next Step() or the destructor.
  int64_t ColInt(int i) const { return sqlite3_column_int64(st_, i); }
  std::string ColText(int i) const {
    // The text is fetched before its length because sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes must measure the converted form. NULL becomes an empty string, so
    // callers cannot tell the two apart.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }
  // Runs a statement that returns no rows.
  Error Exec(std::string_view what) {
    // Any result but SQLITE_DONE counts as failure, SQLITE_ROW included, so a statement with
    // RETURNING cannot go through here.
    int rc = Step();
    if (rc != SQLITE_DONE) return sqliteError(db_, what);
    return {};
  }
  int Changes() const { return sqlite3_changes(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  int n_ = 0;
};

// readUser() and readSession() pick columns by position, so a change to either list must be made
// in its reader too. Naming the columns, instead of using *, keeps the positions fixed when a
// migration adds one.
constexpr const char* UserCols = "id, email, password_hash, created_at, verified, disabled";
constexpr const char* SessionCols =
    "id, user_id, token_hash, computer, agent, app, ip, created_at, last_seen, revoked_at, "
    "revoked_code, revoked_message";

// Expects a Bound standing on a row whose SELECT used UserCols. SQLite has no boolean type, so
// flags are integers and any nonzero value is true.
User readUser(const Bound& b) {
  return User{b.ColInt(0), b.ColText(1),     b.ColText(2),
              b.ColInt(3), b.ColInt(4) != 0, b.ColInt(5) != 0};
}

// The same contract as readUser(), for SessionCols: index 0 is id and index 11 is revoked_message.
Session readSession(const Bound& b) {
  Session s;
  s.ID = b.ColInt(0);
  s.UserID = b.ColInt(1);
  s.TokenHash = b.ColText(2);
  s.Computer = b.ColText(3);
  s.Agent = b.ColText(4);
  s.App = b.ColInt(5) != 0;
  s.IP = b.ColText(6);
  s.CreatedAt = b.ColInt(7);
  s.LastSeen = b.ColInt(8);
  s.RevokedAt = b.ColInt(9);
  s.RevokedCode = b.ColText(10);
  s.RevokedMessage = b.ColText(11);
  return s;
}

class SqliteStore final : public Store {
 public:
  // Takes ownership of db at once, before Init() has run, so a failed Init() still closes the
  // connection through the destructor.
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any prepared statement is
    // left, and the connection would stay open.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  Error Init() {
    // WAL lets readers of other processes (the operator's `user list`) run beside the server;
    // NORMAL sync in WAL mode loses at most the last commits on power loss, never consistency.
    // busy_timeout first: switching a new database to WAL takes a lock that another instance
    // starting at the same moment may hold, and without the timeout that is an error at once.
    // Two instances switching together can still each hold the shared lock the other needs to
    // give up; SQLite then answers "busy" without waiting, so the set-up is tried again.
    const char* pragmas =
        "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "PRAGMA foreign_keys=ON;"
        "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);";
    constexpr int kSetupTries = 50;  // 50 × 20 ms: well past any other instance's own set-up
    for (int i = 0;; ++i) {
      int rc = sqlite3_exec(db_, pragmas, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) break;
      // The low byte is SQLite's primary result code, so extended variants of "busy" are retried
      // too. Any other error returns immediately.
      if ((rc & 0xff) != SQLITE_BUSY || i + 1 >= kSetupTries) return sqliteError(db_, "настройка");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Order matters: migrate() and probeWrite() both use the schema_version table made by the
    // script above.
    if (Error e = migrate()) return e;
    return probeWrite();
  }

  Error Transaction(const std::function<Error(Store& tx)>& fn) override {
    // The lock is held until the transaction ends, so other threads cannot slip their statements
    // into it: they share this one connection. The mutex is recursive so that fn can call the
    // store's methods on this thread.
    std::lock_guard lk(mu_);
    if (depth_ > 0) {
      // Nested: part of the outer transaction.
      ++depth_;
      // There is no savepoint: a nested error undoes nothing by itself. The outer function has to
      // return it too for the changes to be rolled back.
      Error e = fn(*this);
      --depth_;
      return e;
    }
    // IMMEDIATE takes the write lock up front, so waiting for another process happens here, under
    // busy_timeout. A plain BEGIN would start as a reader and could be refused at its first write,
    // halfway through fn.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return sqliteError(db_, "начало транзакции");
    // Raised only after BEGIN succeeded, so a depth above 0 always means an open transaction that
    // a nested call can join.
    ++depth_;
    Error e = fn(*this);
    --depth_;
    const char* end = e ? "ROLLBACK" : "COMMIT";
    if (sqlite3_exec(db_, end, nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The message is taken before the ROLLBACK below can replace it. A failed COMMIT may leave
      // the transaction open, and then the next BEGIN on this connection would fail, hence that
      // ROLLBACK.
      Error ce = sqliteError(db_, "завершение транзакции");
      if (!e) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      // The error from fn wins over a failed ROLLBACK: it is the cause, and SQLite may already
      // have rolled back by itself after a severe error.
      return e ? e : ce;
    }
    return e;
  }

  Result<User> CreateUser(const std::string& email, const std::string& passwordHash,
                          int64_t now) override {
    std::lock_guard lk(mu_);
    // RETURNING hands back the new id as a row of the same statement, so no second query is
    // needed.
    auto b =
        stmt("INSERT INTO users (email, password_hash, created_at) VALUES (?, ?, ?) RETURNING id");
    if (!b) return core::Fail(b.error());
    (*b)->Text(email).Text(passwordHash).Int(now);
    int rc = (*b)->Step();
    // Extended result codes are not switched on, so Step() gives the plain SQLITE_CONSTRAINT here,
    // and every constraint failure of this insert is reported as a taken address.
    if (rc == SQLITE_CONSTRAINT) return core::Fail(ErrEmailTaken);
    if (rc != SQLITE_ROW) return core::Fail(sqliteError(db_, "новый пользователь"));
    // Built from the arguments, not read back. The INSERT leaves verified and disabled to the
    // column defaults, so the two false values here have to agree with the schema.
    User u{(*b)->ColInt(0), email, passwordHash, now, false, false};
    // The row is only kept once the statement is done (outside a transaction that is the
    // commit, which a full or read-only disk refuses): the id means nothing before that.
    if ((*b)->Step() != SQLITE_DONE) return core::Fail(sqliteError(db_, "новый пользователь"));
    return u;
  }

  Result<std::optional<User>> UserByEmail(const std::string& email) override {
    // The address is bound as given, with no trimming or lower-casing here, so callers must pass
    // the canonical form described at User::Email.
    return oneUser(std::string("SELECT ") + UserCols + " FROM users WHERE email = ?",
                   [&](Bound& b) { b.Text(email); });
  }

  Result<std::optional<User>> UserByID(int64_t id) override {
    return oneUser(std::string("SELECT ") + UserCols + " FROM users WHERE id = ?",
                   [&](Bound& b) { b.Int(id); });
  }

  Result<std::vector<User>> Users() override {
    std::lock_guard lk(mu_);
    auto b = stmt(std::string("SELECT ") + UserCols + " FROM users ORDER BY id");
    if (!b) return core::Fail(b.error());
    std::vector<User> out;
    // Declared outside the loop because its last value tells a complete list (SQLITE_DONE) from a
    // read that broke off; a partial list is never returned.
    int rc;
    while ((rc = (*b)->Step()) == SQLITE_ROW) out.push_back(readUser(**b));
    if (rc != SQLITE_DONE) return core::Fail(sqliteError(db_, "список пользователей"));
    return out;
  }

  Error SetVerified(int64_t userID) override {
    // An unknown id is no error: an UPDATE that matches no row still ends in SQLITE_DONE. The same
    // holds for the other setters and deletes that go through exec().
    return exec("UPDATE users SET verified = 1 WHERE id = ?", [&](Bound& b) { b.Int(userID); });
  }
  Error SetPassword(int64_t userID, const std::string& hash) override {
    return exec("UPDATE users SET password_hash = ? WHERE id = ?",
                [&](Bound& b) { b.Text(hash).Int(userID); });
  }
  Error SetEmail(int64_t userID, const std::string& email) override {
    // Written out instead of using exec(), which would turn the constraint failure into a general
    // storage error and lose ErrEmailTaken.
    std::lock_guard lk(mu_);
    auto b = stmt("UPDATE users SET email = ? WHERE id = ?");
    if (!b) return b.error();
    (*b)->Text(email).Int(userID);
    int rc = (*b)->Step();
    if (rc == SQLITE_CONSTRAINT) return ErrEmailTaken;
    if (rc != SQLITE_DONE) return sqliteError(db_, "смена адреса");
    return {};
  }
  Error SetDisabled(int64_t userID, bool disabled) override {
    return exec("UPDATE users SET disabled = ? WHERE id = ?",
                [&](Bound& b) { b.Int(disabled ? 1 : 0).Int(userID); });
  }

  Error PutCode(const Code& c) override {
    // Delete and insert share one transaction, so a failed insert leaves the old codes in place.
    // Here tx is this same store, so insertCode() works inside the transaction as well. Called
    // within a wider transaction, it simply joins that one.
    return Transaction([&](Store& tx) -> Error {
      if (Error e = tx.DeleteCode(c.UserID, c.Purpose)) return e;
      return insertCode(c);
    });
  }

  Error AddCode(const Code& c, int keep) override {
    return Transaction([&](Store&) -> Error {
      // The new code goes in before the trim and competes with the rest: if `keep` others expire
      // later, it is itself removed at once. With keep = 3 and expiries 100, 101, 102 and a new
      // 103, the code expiring at 100 is deleted. Equal expiries are settled by the higher rowid.
      if (Error e = insertCode(c)) return e;
      return exec(
          "DELETE FROM codes WHERE user_id = ? AND purpose = ? AND rowid NOT IN (SELECT rowid "
          "FROM codes WHERE user_id = ? AND purpose = ? ORDER BY expires DESC, rowid DESC "
          "LIMIT ?)",
          [&](Bound& b) {
            // User and purpose are bound twice, once for the outer DELETE and once for the inner
            // SELECT; the inner pair stops other users' codes from using up the limit.
            b.Int(c.UserID).Text(c.Purpose).Int(c.UserID).Text(c.Purpose).Int(keep);
          });
    });
  }

  Result<std::optional<Code>> GetCode(int64_t userID, const std::string& purpose) override {
    // Uses the same ordering as the trim in AddCode(), so the code returned here is the one that
    // trim keeps longest. The column order is what oneCode() reads.
    return oneCode(
        "SELECT hash, new_email, expires, tries, password_hash FROM codes WHERE user_id = ? AND "
        "purpose = ? ORDER BY expires DESC, rowid DESC LIMIT 1",
        userID, purpose, nullptr);
  }

  Result<std::optional<Code>> CodeByHash(int64_t userID, const std::string& purpose,
                                         const std::string& hash) override {
    // Expiry and tries are not checked here: an expired code is still found, and the caller judges
    // it from the returned fields.
    return oneCode(
        "SELECT hash, new_email, expires, tries, password_hash FROM codes WHERE user_id = ? AND "
        "purpose = ? AND hash = ?",
        userID, purpose, &hash);
  }

  Error AddCodeTry(int64_t userID, const std::string& purpose) override {
    // The addition happens inside SQLite, so two simultaneous wrong tries both count; reading,
    // adding and writing back could lose one.
    return exec("UPDATE codes SET tries = tries + 1 WHERE user_id = ? AND purpose = ?",
                [&](Bound& b) { b.Int(userID).Text(purpose); });
  }
  Error DeleteCode(int64_t userID, const std::string& purpose) override {
    return exec("DELETE FROM codes WHERE user_id = ? AND purpose = ?",
                [&](Bound& b) { b.Int(userID).Text(purpose); });
  }

  Error CreateSession(Session& s) override {
    std::lock_guard lk(mu_);
    auto b = stmt(
        "INSERT INTO sessions (user_id, token_hash, computer, agent, app, ip, created_at, "
        "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
    if (!b) return b.error();
    (*b)->Int(s.UserID).Text(s.TokenHash).Text(s.Computer).Text(s.Agent).Int(s.App ? 1 : 0);
    (*b)->Text(s.IP).Int(s.CreatedAt).Int(s.LastSeen);
    // Unlike CreateUser(), a constraint failure has no error of its own here and comes back as a
    // storage error.
    if ((*b)->Step() != SQLITE_ROW) return sqliteError(db_, "новая сессия");
    s.ID = (*b)->ColInt(0);
    // This second step finishes the insert, and outside a transaction commits it. s.ID is already
    // filled in by then, so it means something only when the method returns no error.
    if ((*b)->Step() != SQLITE_DONE) return sqliteError(db_, "новая сессия");
    return {};
  }

  Result<std::optional<Session>> SessionByTokenHash(const std::string& hash) override {
    std::lock_guard lk(mu_);
    auto b = stmt(std::string("SELECT ") + SessionCols + " FROM sessions WHERE token_hash = ?");
    if (!b) return core::Fail(b.error());
    (*b)->Text(hash);
    int rc = (*b)->Step();
    // SQLITE_DONE on the first step means no match, which is an empty optional and not an error.
    // Revoked sessions are found as well, so the caller has to look at RevokedAt.
    if (rc == SQLITE_DONE) return std::optional<Session>();
    if (rc != SQLITE_ROW) return core::Fail(sqliteError(db_, "сессия"));
    return std::optional<Session>(readSession(**b));
  }

  Result<std::vector<Session>> ActiveSessions(int64_t userID) override {
    std::lock_guard lk(mu_);
    // Sessions created in the same second are ordered by id, which keeps the list stable between
    // calls.
    auto b = stmt(std::string("SELECT ") + SessionCols +
                  " FROM sessions WHERE user_id = ? AND revoked_at = 0 ORDER BY created_at, id");
    if (!b) return core::Fail(b.error());
    (*b)->Int(userID);
    std::vector<Session> out;
    int rc;
    while ((rc = (*b)->Step()) == SQLITE_ROW) out.push_back(readSession(**b));
    if (rc != SQLITE_DONE) return core::Fail(sqliteError(db_, "сессии"));
    return out;
  }

  Error TouchSession(int64_t id, int64_t now, const std::string& ip) override {
    return exec("UPDATE sessions SET last_seen = ?, ip = ? WHERE id = ?",
                [&](Bound& b) { b.Int(now).Text(ip).Int(id); });
  }

  Error RevokeSession(int64_t id, const Revocation& why) override {
    // The revoked_at = 0 condition makes the first revocation final: a later one matches no row
    // and still succeeds. why.At must not be 0, as that value marks a valid session.
    return exec(
        "UPDATE sessions SET revoked_at = ?, revoked_code = ?, revoked_message = ? "
        "WHERE id = ? AND revoked_at = 0",
        [&](Bound& b) { b.Int(why.At).Text(why.Code).Text(why.Message).Int(id); });
  }

  Error RevokeUserSessions(int64_t userID, int64_t keep, const Revocation& why) override {
    // The kept session is excluded by id, so keep = 0 spares a session only if one had the id 0.
    return exec(
        "UPDATE sessions SET revoked_at = ?, revoked_code = ?, revoked_message = ? "
        "WHERE user_id = ? AND id != ? AND revoked_at = 0",
        [&](Bound& b) { b.Int(why.At).Text(why.Code).Text(why.Message).Int(userID).Int(keep); });
  }

  Error PurgeRevoked(int64_t before, int64_t unusedBefore) override {
    // Both comparisons are strict. With before = 25, a session revoked at 20 goes and one revoked
    // at 25 stays. The last_seen half applies to valid and revoked sessions alike, and the
    // revoked_at != 0 test keeps valid ones out of the first half.
    return exec("DELETE FROM sessions WHERE (revoked_at != 0 AND revoked_at < ?) OR last_seen < ?",
                [&](Bound& b) { b.Int(before).Int(unusedBefore); });
  }

  Error PutActivity(const Activity& a) override {
    // The list is stored as one JSON array in a text column, which GetActivity() parses back.
    std::string apps = nlohmann::json(a.Apps).dump();
    return exec(
        "INSERT OR REPLACE INTO activity (session_id, game, game_name, running, apps, at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        [&](Bound& b) {
          b.Int(a.SessionID)
              .Text(a.Game)
              .Text(a.GameName)
              .Int(a.Running ? 1 : 0)
              .Text(apps)
              .Int(a.At);
        });
  }

  Result<std::optional<Activity>> GetActivity(int64_t sessionID) override {
    std::lock_guard lk(mu_);
    auto b = stmt("SELECT game, game_name, running, apps, at FROM activity WHERE session_id = ?");
    if (!b) return core::Fail(b.error());
    (*b)->Int(sessionID);
    int rc = (*b)->Step();
    if (rc == SQLITE_DONE) return std::optional<Activity>();
    if (rc != SQLITE_ROW) return core::Fail(sqliteError(db_, "активность"));
    Activity a;
    a.SessionID = sessionID;
    a.Game = (*b)->ColText(0);
    a.GameName = (*b)->ColText(1);
    a.Running = (*b)->ColInt(2) != 0;
    // With exceptions off, broken JSON gives a discarded value that is not an array. Apps then
    // stays empty, and elements that are not strings are skipped, so a damaged list does not lose
    // the rest of the report.
    auto apps = nlohmann::json::parse((*b)->ColText(3), nullptr, false);
    if (apps.is_array())
      for (auto& x : apps)
        if (x.is_string()) a.Apps.push_back(x.get<std::string>());
    a.At = (*b)->ColInt(4);
    return std::optional<Activity>(std::move(a));
  }

 private:
  // The cached statement for sql, bound afresh. Caller holds mu_.
  Result<std::unique_ptr<Bound>> stmt(const std::string& sql) {
    // The exact SQL text is the key, and entries stay until the store is destroyed, so texts must
    // come from a fixed set with values bound as parameters. Two live Bounds for one text would
    // share a statement, and the first to go would reset the other; finish one before asking for
    // the same SQL again.
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) {
      sqlite3_stmt* st = nullptr;
      // PERSISTENT tells SQLite that the statement will live long, so it avoids its small pool of
      // lookaside memory.
      if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
          SQLITE_OK)
        return core::Fail(sqliteError(db_, "подготовка запроса"));
      it = stmts_.emplace(sql, st).first;
    }
    return std::make_unique<Bound>(db_, it->second);
  }

  Error insertCode(const Code& c) {
    // Takes no transaction of its own; PutCode() and AddCode() call it inside theirs.
    return exec(
        "INSERT OR REPLACE INTO codes (user_id, purpose, hash, new_email, expires, tries, "
        "password_hash) VALUES (?, ?, ?, ?, ?, ?, ?)",
        [&](Bound& b) {
          b.Int(c.UserID).Text(c.Purpose).Text(c.Hash).Text(c.NewEmail).Int(c.Expires).Int(c.Tries);
          b.Text(c.PasswordHash);
        });
  }

  // hash is null when the SQL has only the user and purpose parameters, and otherwise fills the
  // third. The SELECT must list hash, new_email, expires, tries and password_hash in that order.
  Result<std::optional<Code>> oneCode(const std::string& sql, int64_t userID,
                                      const std::string& purpose, const std::string* hash) {
    std::lock_guard lk(mu_);
    auto b = stmt(sql);
    if (!b) return core::Fail(b.error());
    (*b)->Int(userID).Text(purpose);
    if (hash) (*b)->Text(*hash);
    int rc = (*b)->Step();
    if (rc == SQLITE_DONE) return std::optional<Code>();
    if (rc != SQLITE_ROW) return core::Fail(sqliteError(db_, "код"));
    // The user and purpose are not among the selected columns, so they are copied from the
    // arguments that the row was matched on.
    Code c{userID,           purpose,         (*b)->ColText(0),
           (*b)->ColText(1), (*b)->ColInt(2), static_cast<int>((*b)->ColInt(3)),
           (*b)->ColText(4)};
    return std::optional<Code>(std::move(c));
  }

  // The shared path for writes that return no rows. It locks again even when the thread already
  // holds mu_, as in AddCode(), which the recursive mutex allows.
  Error exec(const std::string& sql, const std::function<void(Bound&)>& bind) {
    std::lock_guard lk(mu_);
    auto b = stmt(sql);
    if (!b) return b.error();
    bind(**b);
    return (*b)->Exec("запись");
  }

  // Steps once and reads at most one row, so the SQL should select by a unique column. bind must
  // fill every parameter, since an unbound one counts as NULL and matches nothing.
  Result<std::optional<User>> oneUser(const std::string& sql,
                                      const std::function<void(Bound&)>& bind) {
    std::lock_guard lk(mu_);
    auto b = stmt(sql);
    if (!b) return core::Fail(b.error());
    bind(**b);
    int rc = (*b)->Step();
    if (rc == SQLITE_DONE) return std::optional<User>();
    if (rc != SQLITE_ROW) return core::Fail(sqliteError(db_, "пользователь"));
    return std::optional<User>(readUser(**b));
  }

  // The schema version, read inside the caller's transaction.
  Result<int64_t> schemaVersion() {
    // Prepared outside the cache and finalized before returning, so no open read is left when
    // migrate() ends the transaction.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT MAX(version) FROM schema_version", -1, &st, nullptr) !=
        SQLITE_OK)
      return core::Fail(sqliteError(db_, "версия схемы"));
    int64_t have = 0;
    int rc = sqlite3_step(st);
    // MAX over an empty table still gives one row, holding NULL, which reads as 0. A new database
    // therefore has version 0, below every valid step number.
    if (rc == SQLITE_ROW) have = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return core::Fail(sqliteError(db_, "версия схемы"));
    return have;
  }

  // A database the server cannot write would answer every sign-in with an error; better to
  // say so at start, in plain words.
  Error probeWrite() {
    // SQLite may quietly open a file read-only when it lacks write permission, although read-write
    // was asked for; this asks which it got.
    if (sqlite3_db_readonly(db_, "main") == 1)
      return core::Error::New("база данных открыта только для чтения (read-only): нужна запись");
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      if ((rc & 0xff) == SQLITE_READONLY)
        return core::Error::New("база данных только для чтения (read-only): нужна запись");
      return sqliteError(db_, "проверка записи");
    }
    // Does a real write, since getting the write lock does not prove that the disk accepts data.
    // The row is rolled back below, and -1 lies under every step number, so it could not raise the
    // version.
    rc = sqlite3_exec(db_, "INSERT INTO schema_version VALUES (-1)", nullptr, nullptr, nullptr);
    Error e;
    if ((rc & 0xff) == SQLITE_READONLY)
      e = core::Error::New("база данных только для чтения (read-only): нужна запись");
    else if (rc != SQLITE_OK)
      e = sqliteError(db_, "проверка записи");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }

  Error migrate() {
    // Split the one file at its "-- migration N" markers.
    std::string_view all(MigrationsSql);
    constexpr std::string_view marker = "-- migration ";
    // Sorted by number, so steps run in ascending order wherever they stand in the text. If a
    // number occurs twice, the later text replaces the earlier one.
    std::map<int64_t, std::string> steps;
    for (size_t pos = all.find(marker); pos != std::string_view::npos;) {
      size_t numStart = pos + marker.size();
      size_t eol = all.find('\n', numStart);
      std::string num(all.substr(numStart, eol - numStart));
      int64_t n = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
      // The rest of the marker line must be a positive number and nothing more: "-- migration 2"
      // is accepted, while a trailing space or word is refused. Zero is refused because it stands
      // for a database with no steps done.
      if (ec != std::errc() || end != num.data() + num.size() || n <= 0)
        return core::Errorf("база данных: неверная метка шага схемы {}", core::quote(num));
      // A step's text runs from the end of its marker line to the next marker, so the marker
      // phrase must not appear inside a step's own SQL or comments.
      size_t next = all.find(marker, eol);
      steps[n] =
          std::string(all.substr(eol, next == std::string_view::npos ? all.npos : next - eol));
      pos = next;
    }
    for (auto& [n, sql] : steps) {
      // The version is read inside the step's own transaction: another instance migrating the
      // same file at the same moment has then either done this step or not begun it.
      if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteError(db_, "переход на новую схему");
      auto have = schemaVersion();
      if (!have) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return have.error();
      }
      // With version 2 recorded, steps 1 and 2 are skipped and 3 runs. A new step therefore needs
      // a number above all existing ones: a lower one would never run on databases already past
      // it.
      if (n <= *have) {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        continue;
      }
      // The step, its version row and the COMMIT run as one script, so the schema change and its
      // record are kept together or not at all. The leading semicolon closes a last statement that
      // lacks one. A step must not contain its own BEGIN or COMMIT.
      std::string full =
          sql + ";INSERT INTO schema_version VALUES (" + std::to_string(n) + ");COMMIT;";
      char* msg = nullptr;
      if (sqlite3_exec(db_, full.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        // Copied before the buffer is freed. sqlite3_exec stops at the first failing statement, so
        // the COMMIT was not completed and the ROLLBACK undoes the step, table changes included.
        std::string text = msg ? msg : "?";
        sqlite3_free(msg);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return core::Errorf("база данных: переход на схему {}: {}", n, text);
      }
    }
    return {};
  }

  sqlite3* db_;
  // Recursive because Transaction() holds it while its function calls other methods of the store
  // on the same thread.
  std::recursive_mutex mu_;
  // 0 outside a transaction, 1 in the outermost one, more when nested. Only the thread holding the
  // lock can see it above 0.
  int depth_ = 0;                               // guarded by mu_
  std::map<std::string, sqlite3_stmt*> stmts_;  // guarded by mu_
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // The message belongs to db, so it is read before the close. SQLite usually hands back a
    // handle even when opening fails, and it must be closed; a null handle means memory ran out,
    // and closing null does nothing.
    Error e = core::Errorf("база данных {}: {}", core::quote(path),
                           db ? sqlite3_errmsg(db) : "нет памяти");
    sqlite3_close(db);
    return core::Fail(e);
  }
  // From here the store owns db, so the early return below closes it too.
  auto st = std::make_unique<SqliteStore>(db);
  if (Error e = st->Init()) return core::Fail(e);
  return std::unique_ptr<Store>(std::move(st));
}

}  // namespace vb::backend
