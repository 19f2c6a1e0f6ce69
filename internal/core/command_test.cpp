#include "internal/core/command.h"

#include <gtest/gtest.h>

namespace vb::core {
namespace {

TEST(RunCommand, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunCommand({"echo", "a; rm -rf /tmp/x $(id)", "`b`"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, 0);
  EXPECT_EQ(r->Output, "a; rm -rf /tmp/x $(id) `b`\n");
}

TEST(RunCommand, StatusOutputAndMissingProgram) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 3);
  EXPECT_NE(r->Output.find("out"), std::string::npos);
  EXPECT_NE(r->Output.find("err"), std::string::npos);
  auto m = RunCommand({"no-such-program-vb"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "не найдена программа \"no-such-program-vb\"");
  EXPECT_FALSE(RunCommand({}));
}

}  // namespace
}  // namespace vb::core
