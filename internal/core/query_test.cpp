/*
 * Checks that escaping and unescaping undo each other, that cut or non-hex escapes are refused,
 * and which pair a key lookup picks.
 */
#include "internal/core/query.h"

#include <gtest/gtest.h>

namespace vb::core {
namespace {

TEST(QueryEscape, RoundTripsAndRejectsBadEscapes) {
  // é is two bytes in UTF-8, hence two escapes; the literal '+' must become %2B, since a bare one
  // means a space.
  EXPECT_EQ(QueryEscape("a b+c/é~_.-"), "a+b%2Bc%2F%C3%A9~_.-");
  EXPECT_EQ(QueryUnescape("a+b%2Bc%2F%C3%A9~_.-"), "a b+c/é~_.-");
  for (const char* bad : {"%", "%4", "%zz", "ab%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(QueryUnescape(bad));
  }
}

TEST(QueryFirst, TakesTheFirstWellFormedValue) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  // The states and xstate row shows that keys must match whole.
  const Case cases[] = {
      {"port=1&state=x%2By", "state", "x+y"},
      {"state=a&state=b", "state", "a"},
      {"state=%zz&state=b", "state", "b"},  // a malformed value is skipped
      {"st%61te=c", "state", "c"},          // keys are decoded too
      {"flag&x=1", "flag", ""},
      {"states=1&xstate=2", "state", std::nullopt},
      {"", "state", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.key);
    EXPECT_EQ(QueryFirst(c.query, c.key), c.want);
  }
}

}  // namespace
}  // namespace vb::core
