/*
 * Checks the text helpers with tables of literal inputs and expected results: decoding first, then
 * case mapping both ways, then trimming and counting. Non-ASCII and malformed bytes get the
 * closest attention.
 */
#include "internal/core/text.h"

#include <gtest/gtest.h>

namespace vb::core {
namespace {

TEST(TextTest, DecodeRuneTakesValidSequencesAndRefusesBrokenOnes) {
  struct Case {
    const char* name;
    std::string in;
    int32_t cp;
    size_t len;
  } cases[] = {
      {"ascii", "A", 'A', 1},
      {"two bytes", "\xD0\xAF", 0x42F, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x8E\xAE", 0x1F3AE, 4},
      {"lone continuation", "\x80", -1, 1},
      {"cut short", "\xE2\x82", -1, 1},
      {"bad continuation", "\xD0\x41", -1, 1},
      {"overlong slash", "\xC0\xAF", -1, 1},
      {"surrogate", "\xED\xA0\x80", -1, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1, 1},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", -1, 1},
  };
  // The refused rows each reach a different limit: ED A0 80 decodes to 0xD800, the first
  // surrogate, and F4 90 80 80 to 0x110000, one past the last code point. Their length must be 1
  // even when more bytes follow.
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.Cp, c.cp) << c.name;
    EXPECT_EQ(r.Len, c.len) << c.name;
  }
}

TEST(TextTest, CaseMappingOfProcessNamesAndRegions) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"TslGame.EXE", "tslgame.exe", "TSLGAME.EXE"},
      {"ИГРА.exe", "игра.exe", "ИГРА.EXE"},
      {"Ёлка Ђ", "ёлка ђ", "ЁЛКА Ђ"},  // Ѐ..Џ sit apart from А..Я
      {"ÀÉÞ×", "àéþ×", "ÀÉÞ×"},        // × is no letter
      {"ÿ", "ÿ", "Ÿ"},
      {"ѢѣӁӂ", "ѣѣӂӂ", "ѢѢӁӁ"},  // supplement pairs: even and odd upper
      {"a\xFF"
       "B",
       "a\xFF"
       "b",
       "A\xFF"
       "B"},  // invalid bytes pass through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    // Starts from the lower-case form, so it fails if upper yields a letter that lower does not
    // map back, such as 0xFF going to 0x178.
    EXPECT_EQ(ToLower(ToUpper(c.lower)), c.lower) << c.in;
  }
}

TEST(TextTest, TrimSpaceAndRuneCount) {
  // The outer spaces include U+00A0 (two bytes) and U+3000 (three), so trimming has to step by
  // character.
  EXPECT_EQ(TrimSpace("\xC2\xA0 msk \xE3\x80\x80\t"), "msk");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(RuneCount("МСК"), 3u);
  EXPECT_EQ(RuneCount("ab\xFF"), 3u);
  EXPECT_EQ(RuneCount(""), 0u);
}

}  // namespace
}  // namespace vb::core
