/*
 * Checks EnsureService and unitText without touching the machine's own units. ScratchRoot moves
 * the unit path under a temporary folder, and FakeSystem answers systemctl from its flags and
 * records each call as one string. A table of starting states is compared with the exact call
 * sequence, the unit left on disk and how often the service was asked for its version. The
 * remaining tests cover a system without systemd, the quoting of the program path, and the text as
 * systemd's own verifier sees it.
 */
#include "internal/core/command.h"
#include "internal/install/testing.h"

#include <sys/stat.h>

namespace vb::install {
namespace {

using testing::FakeSystem;
using testing::ScratchRoot;

const std::string kVersion = "0.6.10";

TEST_F(ScratchRoot, EnsureServiceWritesRepairsAndRestarts) {
  const std::string prog = InstalledPath();
  struct Case {
    const char* name;
    std::optional<std::string> unit;  // the unit file before, if any
    // FakeSystem turns these into exit codes: is-enabled gives 0 or 1, is-active 0 or 3.
    bool enabled, active;
    std::optional<std::string> running;  // what the service answers, nothing = no answer
    std::vector<std::string> want;       // systemctl calls, in order
  };
  const std::string good = unitText(prog);
  // Differs from good only in ExecStart, yet that is enough for a rewrite, a daemon-reload and a
  // restart, even though the running version matches.
  const std::string otherPath = unitText(root_ + "/home/user/VornaBoost");
  std::vector<Case> cases = {
      {"fresh install",
       std::nullopt,
       false,
       false,
       std::nullopt,
       {"daemon-reload", "is-enabled --quiet vornaboost.service", "enable vornaboost.service",
        "is-active --quiet vornaboost.service", "start vornaboost.service"}},
      {"all in order, same version",
       good,
       true,
       true,
       kVersion,
       {"is-enabled --quiet vornaboost.service", "is-active --quiet vornaboost.service"}},
      {"another version runs",
       good,
       true,
       true,
       "0.6.9",
       {"is-enabled --quiet vornaboost.service", "is-active --quiet vornaboost.service",
        "restart vornaboost.service"}},
      {"service does not answer",
       good,
       true,
       true,
       std::nullopt,
       {"is-enabled --quiet vornaboost.service", "is-active --quiet vornaboost.service",
        "restart vornaboost.service"}},
      {"unit names another program",
       otherPath,
       true,
       true,
       kVersion,
       {"daemon-reload", "is-enabled --quiet vornaboost.service",
        "is-active --quiet vornaboost.service", "restart vornaboost.service"}},
      {"unit disabled",
       good,
       false,
       true,
       kVersion,
       {"is-enabled --quiet vornaboost.service", "enable vornaboost.service",
        "is-active --quiet vornaboost.service"}},
      {"unit stopped",
       good,
       true,
       false,
       std::nullopt,
       {"is-enabled --quiet vornaboost.service", "is-active --quiet vornaboost.service",
        "start vornaboost.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(UnitPath().c_str());
    // The previous case left a good unit at this path; without the unlink above, a case with no
    // unit would find that one.
    if (c.unit) write(UnitPath(), *c.unit);
    FakeSystem sys;
    sys.enabled = c.enabled;
    sys.active = c.active;
    int asked = 0;
    auto err = EnsureService(prog, kVersion, sys, [&]() -> core::Result<std::string> {
      ++asked;
      if (!c.running) return core::Fail(core::Error::New("служба не ответила"));
      return *c.running;
    });
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(sys.calls, c.want);
    EXPECT_EQ(readFile(UnitPath()), good);
    // The version is asked once when the unit is active, even if a rewrite already forces the
    // restart, and not at all when it is stopped.
    EXPECT_EQ(asked, c.active ? 1 : 0);
  }
}

TEST_F(ScratchRoot, EnsureServiceWithoutSystemdSaysSo) {
  FakeSystem sys;
  sys.systemd = false;
  auto err = EnsureService(InstalledPath(), kVersion, sys,
                           []() -> core::Result<std::string> { return std::string("0.6.10"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("systemd"), std::string::npos) << err.text();
  // The unit is written before the systemd check, and the error returns before the first systemctl
  // call.
  EXPECT_TRUE(sys.calls.empty());
  EXPECT_EQ(readFile(UnitPath()), unitText(InstalledPath())) << "the unit is ready for later";
}

TEST(UnitText, QuotesTheProgramAndKeepsLaunchedProgramsAlive) {
  // Quotes gain a backslash, % becomes %%, and the space stays as it is inside the outer quotes.
  std::string u = unitText("/opt/a \"b\"/100%/VornaBoost");
  EXPECT_NE(u.find("ExecStart=\"/opt/a \\\"b\\\"/100%%/VornaBoost\" --service\n"),
            std::string::npos)
      << u;
  // Each line is searched with its line feed, so RestartSec=30 would not pass for RestartSec=3.
  for (const char* line : {"Restart=on-failure\n", "RestartSec=3\n", "KillMode=process\n",
                           "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

TEST_F(ScratchRoot, UnitPassesSystemdAnalyzeVerify) {
  if (core::FindProgram("systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze missing";
  // verify checks that ExecStart names an executable file.
  const std::string prog = root_ + "/opt/vorna-zever/VornaBoost";
  write(prog, "#!/bin/sh\n");
  ::chmod(prog.c_str(), 0755);
  write(root_ + "/unit/vornaboost.service", unitText(prog));
  auto r = core::RunCommand({"systemd-analyze", "verify", root_ + "/unit/vornaboost.service"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 0) << r->Output;
  // The verifier can print a warning about the unit and still exit with 0, so its output is
  // searched too.
  EXPECT_EQ(r->Output.find("vornaboost.service:"), std::string::npos) << r->Output;
}

}  // namespace
}  // namespace vb::install
