/*
 * Exercises the SQLite store through the Store interface alone, so these checks describe behaviour
 * that handlers rely on. Most cases use a private in-memory database; the last two need real
 * files, for concurrent opening and for reopening. An Error is true when something failed, so
 * ASSERT_FALSE around a write means that it succeeded. Lookups are unwrapped twice: the Result
 * tells whether the storage worked, the optional inside it whether a row was found.
 */
#include "internal/backend/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>
#include <unistd.h>

namespace vb::backend {
namespace {

// Each call opens a separate, empty database, so tests share no rows. On failure it records the
// error and returns null, and the tests use the pointer without checking it.
std::unique_ptr<Store> memStore() {
  auto st = OpenSqliteStore(":memory:");
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  return st ? std::move(*st) : nullptr;
}

TEST(SqliteStore, UsersAreUniqueByEmailAndKeepTheirFields) {
  auto st = memStore();
  auto u = st->CreateUser("a@b.ru", "h1", 100);
  ASSERT_TRUE(u);
  auto dup = st->CreateUser("a@b.ru", "h2", 101);
  ASSERT_FALSE(dup);
  // Checks the identity of the error, not only that there was one: handlers need to tell a taken
  // address from a storage failure.
  EXPECT_TRUE(dup.error().is(ErrEmailTaken));

  ASSERT_FALSE(st->SetVerified(u->ID));
  ASSERT_FALSE(st->SetPassword(u->ID, "h3"));
  auto got = st->UserByEmail("a@b.ru");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->PasswordHash, "h3");
  EXPECT_TRUE((*got)->Verified);
  EXPECT_EQ((*got)->CreatedAt, 100);

  auto other = st->CreateUser("c@d.ru", "h", 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(st->SetEmail(other->ID, "a@b.ru").is(ErrEmailTaken));
  auto none = st->UserByEmail("x@y.ru");
  // Finding nothing is a successful Result holding an empty optional, so the two lines check
  // different things.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SqliteStore, InputNeverChangesTheStatement) {
  auto st = memStore();
  // Spliced into the SQL text, this value would end the string literal and start a second
  // statement. Bound as a parameter it is plain data, so it comes back unchanged and the table
  // still holds its one row.
  const std::string evil = "x'); DROP TABLE users; --@b.ru";
  ASSERT_TRUE(st->CreateUser(evil, "h", 1));
  auto got = st->UserByEmail(evil);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Email, evil);
  auto all = st->Users();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(SqliteStore, CodesReplaceAndCountTries) {
  auto st = memStore();
  auto u = st->CreateUser("a@b.ru", "h", 1);
  ASSERT_TRUE(u);
  ASSERT_FALSE(st->PutCode(Code{u->ID, "verify", "c1", "", 50, 0, ""}));
  ASSERT_FALSE(st->AddCodeTry(u->ID, "verify"));
  ASSERT_FALSE(st->AddCodeTry(u->ID, "verify"));
  auto c = st->GetCode(u->ID, "verify");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Tries, 2);
  // A new code starts its tries afresh; other purposes are separate.
  ASSERT_FALSE(st->PutCode(Code{u->ID, "verify", "c2", "", 60, 0, ""}));
  ASSERT_FALSE(st->PutCode(Code{u->ID, "email", "c3", "n@b.ru", 70, 0, ""}));
  c = st->GetCode(u->ID, "verify");
  EXPECT_EQ((*c)->Hash, "c2");
  EXPECT_EQ((*c)->Tries, 0);
  auto e = st->GetCode(u->ID, "email");
  EXPECT_EQ((*e)->NewEmail, "n@b.ru");
  // Added codes wait side by side, the `keep` newest of them, each with its password.
  for (int i = 0; i < 4; ++i)
    ASSERT_FALSE(st->AddCode(
        Code{u->ID, "verify", "r" + std::to_string(i), "", 100 + i, 0, "pw" + std::to_string(i)},
        3));
  // The "c2" code, expiring at 60, is still there when the loop starts. Adding r2 makes four codes
  // and pushes c2 out; adding r3 pushes out r0, which expires at 100. That leaves r1, r2 and r3.
  EXPECT_EQ((*st->GetCode(u->ID, "verify"))->Hash, "r3");
  EXPECT_FALSE(*st->CodeByHash(u->ID, "verify", "r0")) << "the oldest went";
  auto r1 = st->CodeByHash(u->ID, "verify", "r1");
  ASSERT_TRUE(r1 && *r1);
  EXPECT_EQ((*r1)->PasswordHash, "pw1");
  ASSERT_FALSE(st->DeleteCode(u->ID, "verify"));
  EXPECT_FALSE(*st->GetCode(u->ID, "verify"));
  EXPECT_FALSE(*st->CodeByHash(u->ID, "verify", "r3"));
}

TEST(SqliteStore, SessionsRevokeAndList) {
  auto st = memStore();
  auto u = st->CreateUser("a@b.ru", "h", 1);
  ASSERT_TRUE(u);
  std::vector<Session> ss(3);
  for (int i = 0; i < 3; ++i) {
    ss[i].UserID = u->ID;
    ss[i].TokenHash = "t" + std::to_string(i);
    ss[i].Computer = "pc" + std::to_string(i);
    ss[i].App = i != 2;
    // Gives the sessions the times 10, 11 and 12, which the purge limits below are chosen around.
    ss[i].CreatedAt = ss[i].LastSeen = 10 + i;
    ASSERT_FALSE(st->CreateSession(ss[i]));
  }
  // CreateSession() filled in the ids, so ss[1].ID names the one session to spare; t0 and t2 are
  // revoked at 20.
  ASSERT_FALSE(st->RevokeUserSessions(u->ID, ss[1].ID, Revocation{20, "logged_out", "m"}));
  auto active = st->ActiveSessions(u->ID);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].ID, ss[1].ID);
  auto gone = st->SessionByTokenHash("t0");
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->RevokedAt, 20);
  EXPECT_EQ((*gone)->RevokedCode, "logged_out");
  // A second revocation keeps the first reason.
  ASSERT_FALSE(st->RevokeSession(ss[0].ID, Revocation{30, "other", "x"}));
  EXPECT_EQ((*st->SessionByTokenHash("t0"))->RevokedCode, "logged_out");
  // Revoked at 20 is before 25, so t0 goes. The second limit of 0 matches no session here, which
  // leaves the valid t1 alone.
  ASSERT_FALSE(st->PurgeRevoked(25, 0));
  EXPECT_FALSE(*st->SessionByTokenHash("t0"));
  EXPECT_TRUE(*st->SessionByTokenHash("t1"));
  // t1 was never revoked, but its last use at 11 is before 12, so the unused rule removes it.
  ASSERT_FALSE(st->PurgeRevoked(25, 12));
  EXPECT_FALSE(*st->SessionByTokenHash("t1")) << "unused since before 12";
}

TEST(SqliteStore, TransactionRollsBackOnError) {
  auto st = memStore();
  core::Error fail = core::Error::New("stop");
  core::Error got = st->Transaction([&](Store& tx) -> core::Error {
    // The insert must succeed inside the transaction; otherwise the empty lookup afterwards would
    // prove nothing about the rollback.
    EXPECT_TRUE(tx.CreateUser("a@b.ru", "h", 1));
    return fail;
  });
  EXPECT_TRUE(got.is(fail));
  EXPECT_FALSE(*st->UserByEmail("a@b.ru"));
  // The same insert again, now returning no error: it also shows that the rollback left the
  // connection able to begin a new transaction.
  ASSERT_FALSE(st->Transaction([&](Store& tx) -> core::Error {
    return tx.CreateUser("a@b.ru", "h", 1) ? core::Error() : core::Error::New("create");
  }));
  EXPECT_TRUE(*st->UserByEmail("a@b.ru"));
}

TEST(SqliteStore, ActivityRoundTrips) {
  auto st = memStore();
  auto u = st->CreateUser("a@b.ru", "h", 1);
  Session s{0, u->ID, "t", "pc", "ua", true, "1.2.3.4", 1, 1, 0, "", ""};
  // Fills in s.ID, which the activity report below is stored under.
  ASSERT_FALSE(st->CreateSession(s));
  ASSERT_FALSE(st->PutActivity(Activity{s.ID, "cs2", "Counter-Strike 2", true, {"Discord"}, 5}));
  auto a = st->GetActivity(s.ID);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->GameName, "Counter-Strike 2");
  EXPECT_TRUE((*a)->Running);
  EXPECT_EQ((*a)->Apps, std::vector<std::string>{"Discord"});
}

// Two instances started on a new database at the same moment: both open (the WAL switch waits
// for the other's lock instead of failing, and the schema is migrated exactly once).
TEST(SqliteStore, TwoInstancesOpenANewDatabaseTogether) {
  // The process id keeps test runs going on at the same time out of each other's files.
  std::string dir = testing::TempDir() + "/vbstore2-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Each round uses a new file, because the switch to WAL and the first migration can only collide
  // on a new database. Several rounds give the timing more chances to overlap.
  for (int round = 0; round < 8; ++round) {
    std::string path = dir + "/db" + std::to_string(round) + ".sqlite";
    std::string errs[2];
    {
      // The threads join when this vector is destroyed at the end of the block, so errs is read
      // only after both have finished. Each thread writes just its own element, so no lock is
      // needed.
      std::vector<std::jthread> ts;
      for (int k = 0; k < 2; ++k)
        ts.emplace_back([&, k] {
          auto st = OpenSqliteStore(path);
          if (!st) errs[k] = st.error().text();
        });
    }
    EXPECT_EQ(errs[0], "") << round;
    EXPECT_EQ(errs[1], "") << round;
    // A third open, after both instances have closed, checks that the schema they left behind is
    // usable.
    auto st = OpenSqliteStore(path);
    ASSERT_TRUE(st);
    EXPECT_TRUE((*st)->CreateUser("a@b.ru", "h", 1)) << "schema whole";
  }
  std::filesystem::remove_all(dir);
}

TEST(SqliteStore, FileKeepsDataAndSchemaAcrossOpens) {
  std::string dir = testing::TempDir() + "/vbstore" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/db.sqlite";
  {
    // The inner block closes the first store before the second opens, so the user found there must
    // have come from the file. The second open also goes through the migration with its steps
    // already recorded.
    auto st = OpenSqliteStore(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->CreateUser("a@b.ru", "h", 1));
  }
  {
    auto st = OpenSqliteStore(path);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(*(*st)->UserByEmail("a@b.ru"));
  }
  // SQLite creates a missing file but not a missing directory, so this open has to fail.
  EXPECT_FALSE(OpenSqliteStore(dir + "/missing/db.sqlite"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vb::backend
