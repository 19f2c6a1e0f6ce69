/*
 * Compares challenges with known digests and checks the length, alphabet and freshness of random
 * texts.
 */
#include "internal/core/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace vb::core {
namespace {

TEST(PKCE, ChallengeIsTheUnpaddedURLSafeHashAndTextsAreFresh) {
  // Worked out apart with: printf %s VERIFIER | openssl dgst -sha256 -binary | base64url.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mJ92K9-ez3MXd1Tgb9W9Gsuh6yP2a5c"),
            "yBTmRUp42keFgsv7rObZam0OOsE1Ije2SGa8Th566Qw");
  EXPECT_EQ(S256Challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = RandBase64URL(32);
    // 32 bytes are 256 bits, which need 43 characters of 6 bits.
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  // 24 bytes split evenly into groups of three, giving 8 * 4 characters.
  EXPECT_EQ(RandBase64URL(24).size(), 32u);
}

}  // namespace
}  // namespace vb::core
