/*
 * Runs real system programs to check both ways of starting one: arguments and exit codes through
 * the collecting call, and error reporting through the detached one. The detached test tries the
 * failing cases first, so the marker file also proves that they left nothing behind.
 */
#include "internal/core/command.h"

#include "internal/testutil/testutil.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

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
  // An empty vector is refused before any lookup, as there is no argv[0] to read.
  EXPECT_FALSE(RunCommand({}));
}

// The caller learns why a program did not start — a failed step before exec or exec itself —
// and nothing when it runs; the program outlives the call.
TEST(SpawnDetached, ReportsTheFailedStepOrRuns) {
  testutil::ScratchDir dir;
  std::string mark = dir / "ran";
  std::string sh = "/bin/sh", c = "-c", script = "echo ok > '" + mark + "'";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  char* envp[] = {nullptr};
  // The errno returned by the prepare step comes back unchanged, and exec is not reached.
  EXPECT_EQ(SpawnDetached(argv, envp, [] { return EPERM; }), EPERM);
  std::string missing = dir / "no-such-program";
  char* argvMissing[] = {missing.data(), nullptr};
  // Here prepare succeeds, so ENOENT comes from execve in the second child.
  EXPECT_EQ(SpawnDetached(argvMissing, envp, [] { return 0; }), ENOENT);
  EXPECT_FALSE(::access(mark.c_str(), F_OK) == 0) << "nothing ran after a failed step";

  ASSERT_EQ(SpawnDetached(argv, envp, [] { return 0; }), 0);
  // A return of 0 only says that exec happened. The shell may not have written yet, and its
  // redirection creates the file before the line is in it, so the content is polled.
  ASSERT_TRUE(testutil::Eventually([&] {
    std::ifstream f(mark);
    std::string line;
    return std::getline(f, line) && line == "ok";
  }));
}

}  // namespace
}  // namespace vb::core
