/*
 * Checks the encoders against fixed strings, decodes the standard ones back, and feeds the decoder
 * near-misses it must refuse.
 */
#include "internal/core/base64.h"

#include <gtest/gtest.h>

namespace vb::core {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownValuesBothAlphabets) {
  struct Case {
    std::string_view plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64(bytes(c.plain)), c.std);
    EXPECT_EQ(Base64URL(bytes(c.plain)), c.url);
    EXPECT_EQ(Unbase64(c.std), bytes(c.plain));
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(Hex(bytes("")), "");
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the view at once.
  EXPECT_EQ(Hex(bytes(std::string_view("\x00\x0a\xf0\xff", 4))), "000af0ff");
}

// Covers wrong length, non-zero bits under the padding ("Zh==", "Zm9="), the URL-safe alphabet and
// padding before the last group.
TEST(Base64, RefusesEveryOtherSpelling) {
  for (std::string_view bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "-_8=", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Unbase64(bad));
  }
}

}  // namespace
}  // namespace vb::core
