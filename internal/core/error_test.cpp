/*
 * Pins down how errors carry their causes: identity and typed payloads stay reachable through
 * Errorf and Join, while a cause passed as plain text keeps only its words. A table then fixes the
 * escapes that quote writes.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

namespace vb::core {
namespace {

const Error ErrBase = Error::New("base");

struct ApiLike {
  int status;
};

TEST(Error, IdentitySurvivesWrappingAndJoining) {
  Error w = Errorf("путь {}: {}", quote("a"), ErrBase);
  EXPECT_EQ(w.text(), "путь \"a\": base");
  EXPECT_TRUE(w.is(ErrBase));
  EXPECT_FALSE(w.is(Error::New("base")));  // same text, other identity
  Error ww = Errorf("outer: {}", w);
  EXPECT_TRUE(ww.is(ErrBase));
  // Join drops the empty Error in the middle, so the text has a single line feed, and ErrBase is
  // found two wrappings below the join.
  Error j = Error::Join({Error::New("x"), Error(), ww});
  EXPECT_EQ(j.text(), "x\nouter: путь \"a\": base");
  EXPECT_TRUE(j.is(ErrBase));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Error, TypedPayloadFoundThroughCauses) {
  Error t = Error::Typed(ApiLike{403}, "запрещено");
  Error w = Errorf("вход: {}", t);
  ASSERT_NE(w.as<ApiLike>(), nullptr);
  EXPECT_EQ(w.as<ApiLike>()->status, 403);
  EXPECT_EQ(ErrBase.as<ApiLike>(), nullptr);
  EXPECT_EQ(Error().as<ApiLike>(), nullptr);
}

TEST(Error, TextArgumentIsNotKeptAsCause) {
  Error v = Errorf("x: {}", ErrBase.text());  // %v
  EXPECT_EQ(v.text(), "x: base");
  EXPECT_FALSE(v.is(ErrBase));
}

TEST(Quote, GoRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"привет мир", "\"привет мир\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace vb::core
