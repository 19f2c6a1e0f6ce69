/*
 * Checks Protect and Unprotect through the overloads that take an explicit ProtectScope, so the
 * key file, machine id and user id come from the test and not from the real system. Each test
 * makes its own scratch folder, and the key file appears there on the first Protect. From that
 * point on, every text in the test depends on the scope's three fields together, which is why the
 * tests vary one field or one part of the text at a time.
 */
#include "internal/settings/protect.h"

#include "internal/settings/testutil.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <regex>

namespace vb::settings {
namespace {

using namespace testutil;  // readAll, writeAll, exists, modeOf
using vb::testutil::ScratchDir;

// Only builds the path: neither the folders nor the key are created here, so Protect has to make
// them.
ProtectScope scopeIn(const ScratchDir& dir) {
  return {dir / "cfg/VornaBooster/protect.key", "0123456789abcdef0123456789abcdef", 1000};
}

TEST(Protect, RoundTripOwnerOnly) {
  ScratchDir dir;
  const ProtectScope scope = scopeIn(dir);
  const std::regex b64("([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?");
  for (const std::string plain : {"tok_9f8e7d6c5b4a", "токен с пробелами", "x", ""}) {
    SCOPED_TRACE(plain);
    auto a = Protect(scope, plain);
    auto b = Protect(scope, plain);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_TRUE(std::regex_match(*a, b64)) << *a;
    EXPECT_NE(*a, *b);  // fresh nonce each time
    for (const auto& text : {*a, *b}) {
      auto back = Unprotect(scope, text);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, plain);
    }
  }
  EXPECT_EQ(readAll(scope.KeyFile).size(), 32u);
  EXPECT_EQ(modeOf(scope.KeyFile), 0600);
  EXPECT_EQ(modeOf(dir / "cfg/VornaBooster"), 0700);
}

TEST(Protect, OnlySameUserAndMachine) {
  ScratchDir dir;
  const ProtectScope scope = scopeIn(dir);
  auto text = Protect(scope, "secret-token");
  ASSERT_TRUE(text);

  ProtectScope otherUser = scope, otherMachine = scope;
  otherUser.UID = 1001;
  otherMachine.MachineID = "fedcba9876543210fedcba9876543210";
  ProtectScope otherKey = scopeIn(dir);
  otherKey.KeyFile = dir / "elsewhere/protect.key";
  // This key has to exist before the loop. Without it Unprotect would fail on the missing key
  // file, and the test would not reach the decryption error it compares.
  ASSERT_TRUE(Protect(otherKey, "makes its own key"));

  for (const auto* s : {&otherUser, &otherMachine, &otherKey}) {
    auto r = Unprotect(*s, *text);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrProtectedCorrupt));
    EXPECT_EQ(r.error().text(),
              "не расшифровывается: данные защищены для другого пользователя или компьютера");
  }
}

TEST(Protect, DamagedValues) {
  ScratchDir dir;
  const ProtectScope scope = scopeIn(dir);
  auto good = Protect(scope, "secret-token");
  ASSERT_TRUE(good);
  std::string flipped = *good;
  // The 12-byte token gives 1 + 12 + 12 + 16 = 41 bytes, or 56 characters. Character 28 holds the
  // top bits of byte 21, inside the ciphertext (bytes 13 to 24), so the shape stays valid and only
  // the tag check can notice the change.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  std::string version = *good;
  version[0] = 'B';  // first byte 0x04..0x07 instead of 0x01

  struct Case {
    const char* name;
    std::string text;
    bool corrupt;  // "повреждён" rather than a failed decryption
  };
  // "AQID" decodes to the bytes 1, 2, 3: the version is right, but there is no room for a nonce
  // and a tag.
  const Case cases[] = {
      {"empty", "", true},
      {"not base64", "%%%%", true},
      {"url-safe alphabet", "-_-_", true},
      {"missing padding", good->substr(0, good->size() - 1), true},
      {"too short", "AQID", true},
      {"other version", version, true},
      {"tampered", flipped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unprotect(scope, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is(ErrProtectedCorrupt), c.corrupt) << r.error().text();
    if (c.corrupt) {
      EXPECT_EQ(r.error().text(), "повреждён");
    }
  }
}

TEST(Protect, KeyFileLifecycle) {
  ScratchDir dir;
  const ProtectScope scope = scopeIn(dir);

  // Reading never makes a key: without one nothing can be decrypted.
  auto r = Unprotect(scope, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0=");
  // The text above decodes to 29 bytes, 1 to 29: version 1, a nonce, a tag and no ciphertext. Its
  // shape is acceptable, so the failure comes from the missing key.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(scope.KeyFile), std::string::npos) << r.error().text();
  EXPECT_FALSE(exists(scope.KeyFile));

  // A damaged key is replaced on the next Protect.
  ASSERT_TRUE(Protect(scope, "first"));
  writeAll(scope.KeyFile, "short");
  auto text = Protect(scope, "second");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(readAll(scope.KeyFile).size(), 32u);
  auto back = Unprotect(scope, *text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "second");
}

}  // namespace
}  // namespace vb::settings
