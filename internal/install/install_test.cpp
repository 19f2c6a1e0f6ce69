/*
 * Checks the path and quoting helpers on tables of cases, and the install, autostart, record and
 * removal functions on real files under a scratch root. The ScratchRoot fixture supplies root_ and
 * home_, and FakeSystem records the calls meant for systemd and netfilter. Functions returning
 * core::Error are wrapped in ASSERT_FALSE or EXPECT_FALSE, because an error that tests true is a
 * failure. The folder removal needs a second process that can be ended on demand, which Waiter
 * provides.
 */
#include "internal/core/log_capture.h"
#include "internal/install/testing.h"

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vb::install {
namespace {

using testing::FakeSystem;
using testing::ScratchRoot;

// Covers both fates of a ".." with nothing left to remove: dropped in the absolute "/../opt", kept
// in the relative "a/../../b". The empty path becomes "." and so never an empty string.
TEST(CleanPath, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/opt/vorna-zever/VornaBoost", "/opt/vorna-zever/VornaBoost"},
      {"/opt//vorna-zever/./VornaBoost", "/opt/vorna-zever/VornaBoost"},
      {"/opt/x/../vorna-zever/VornaBoost", "/opt/vorna-zever/VornaBoost"},
      {"/../opt", "/opt"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(SamePath, Cases) {
  // Builds a run of question marks. "Андрей" has six letters in twelve bytes, so six marks match
  // and five do not, which shows that letters are counted and not bytes.
  const auto q = [](int n) { return std::string(static_cast<size_t>(n), '?'); };
  struct {
    std::string command;
    std::string program;
    bool same;
  } cases[] = {
      {"/opt/vorna-zever/VornaBoost", "/opt/vorna-zever/VornaBoost", true},
      {"\"/opt/vorna-zever/VornaBoost\"", "/opt/vorna-zever/VornaBoost", true},
      {"/OPT/Vorna-Zever/VornaBoost", "/opt/vorna-zever/vornaboost", true},
      {"/opt/vorna-zever/./VornaBoost", "/opt/vorna-zever/VornaBoost", true},
      // A tool that printed '?' for each letter it could not show still names the program.
      {"/home/" + q(6) + "/VornaBoost", "/home/Андрей/VornaBoost", true},
      {"/home/" + q(5) + "/VornaBoost", "/home/Андрей/VornaBoost", false},
      {"/home/a" + q(5) + "/VornaBoost", "/home/Андрей/VornaBoost", false},
      {"/home/?/VornaBoost", "/home/a/VornaBoost", false},
      {"/tmp/copy/VornaBoost", "/opt/vorna-zever/VornaBoost", false},
      {"/opt/vorna-zever/VornaBoost2", "/opt/vorna-zever/VornaBoost", false},
  };
  // The row with "a" and five marks has the right length but fails on its first letter, as a Latin
  // "a" is not the Cyrillic "А". In "/home/?/" the mark fails because it never stands for an ASCII
  // letter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " vs " + c.program);
    EXPECT_EQ(samePath(c.command, c.program), c.same);
  }
}

// The C++ literals add a layer of escaping of their own. In the second row the entry really holds
// "/x/\\$HOME\\\\y/p"; the string level makes it "/x/\$HOME\\y/p", and the quoting level
// /x/$HOME\y/p.
TEST(ExecProgram, UndoesQuoting) {
  struct {
    const char* entry;
    const char* want;
  } cases[] = {
      {"[Desktop Entry]\nExec=\"/opt/a b/VornaBoost\" --autostart\n", "/opt/a b/VornaBoost"},
      {"[Desktop Entry]\nExec=\"/x/\\\\$HOME\\\\\\\\y/p\" --autostart\n", "/x/$HOME\\y/p"},
      {"[Desktop Entry]\nExec=\"/x/50%%/p\"\n", "/x/50%/p"},
      {"[Desktop Entry]\nExec=/usr/bin/p --autostart\n", "/usr/bin/p"},
      {"[Desktop Entry]\nExec=\"/unterminated\n", ""},
      {"[Other]\nExec=/not/main\n", ""},
      {"[Desktop Entry]\nName=x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(execProgram(c.entry), c.want);
  }
}

// Dir() carries the scratch root, so the same path without it must be refused, as must a subfolder
// and a folder that differs only in letter case.
TEST_F(ScratchRoot, InstalledExeIsTheProgramInTheInstallFolder) {
  EXPECT_EQ(Dir(), root_ + "/opt/vorna-zever");
  EXPECT_TRUE(InstalledExe(root_ + "/opt/vorna-zever/VornaBoost"));
  EXPECT_TRUE(InstalledExe(root_ + "/opt/x/../vorna-zever/VornaBoost"));
  EXPECT_FALSE(InstalledExe(root_ + "/opt/vorna-zever/sub/VornaBoost"));
  EXPECT_FALSE(InstalledExe(root_ + "/opt/Vorna-Zever/VornaBoost"));
  EXPECT_FALSE(InstalledExe("/opt/vorna-zever/VornaBoost"));  // outside the test root
}

TEST_F(ScratchRoot, AutostartOnOffAndAnotherCopy) {
  // The space and the dollar sign force real quoting, so the round trip through execProgram
  // further down proves that writing and reading agree.
  const std::string prog = root_ + "/opt/vorna zever$/VornaBoost";
  const std::string entry = home_ + "/.config/autostart/vorna-zever.desktop";
  EXPECT_FALSE(AutostartEnabled(prog));
  EXPECT_FALSE(SetAutostart(false, prog)) << "off without an entry succeeds";

  ASSERT_FALSE(SetAutostart(true, prog));
  EXPECT_EQ(AutostartPath(), entry);
  EXPECT_TRUE(AutostartEnabled(prog));
  auto text = readFile(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(" --autostart\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("X-GNOME-Autostart-Delay=5\n"), std::string::npos) << *text;
  EXPECT_EQ(execProgram(*text), prog);

  EXPECT_FALSE(AutostartEnabled(root_ + "/elsewhere/VornaBoost")) << "another copy";
  // There is one entry file per user, so enabling a second copy silently takes autostart away from
  // the first.
  ASSERT_FALSE(SetAutostart(true, root_ + "/elsewhere/VornaBoost"));
  EXPECT_FALSE(AutostartEnabled(prog)) << "the entry now starts the other copy";

  // Switched off in the name of the first copy although the entry starts the other: the file must
  // go all the same.
  ASSERT_FALSE(SetAutostart(false, prog));
  EXPECT_FALSE(exists(entry));
  EXPECT_FALSE(AutostartEnabled(root_ + "/elsewhere/VornaBoost"));
}

TEST_F(ScratchRoot, AutostartFailureIsReported) {
  // A file where the autostart folder should be makes writing impossible.
  write(home_ + "/.config/autostart", "not a folder");
  auto err = SetAutostart(true, "/opt/vorna-zever/VornaBoost");
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the very start only, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(err.text().rfind("не удалось включить автозапуск: ", 0), 0u) << err.text();
}

TEST_F(ScratchRoot, InstalledVersionFallsBackToOlderRecords) {
  // Two per-user records under different folder names, looked up in the order of the legacy table
  // and not by the higher version.
  const std::string oldBooster = home_ + "/.local/share/vorna-booster/install.json";
  const std::string oldZever = home_ + "/.local/share/vorna-zever/install.json";
  EXPECT_EQ(InstalledVersion(), "");

  write(oldZever, R"({"DisplayVersion":"0.5.0"})");
  EXPECT_EQ(InstalledVersion(), "0.5.0");
  write(oldBooster, R"({"DisplayVersion":"0.4.2"})");
  EXPECT_EQ(InstalledVersion(), "0.4.2") << "the older table row comes first";
  write(oldBooster, R"({"DisplayVersion":""})");
  EXPECT_EQ(InstalledVersion(), "0.5.0") << "an empty value does not win";

  // Broken JSON must act like a missing record and let the per-user one answer; once WriteRecord
  // has replaced it, the system record wins over both.
  write(RecordPath(), "{broken");
  EXPECT_EQ(InstalledVersion(), "0.5.0") << "an unreadable record does not win";
  ASSERT_FALSE(WriteRecord("0.6.9", 1234));
  EXPECT_EQ(InstalledVersion(), "0.6.9");
}

TEST_F(ScratchRoot, SetVersionOnlyUpdatesAnExistingRecord) {
  // With no record there is nothing to update, and the call must not create one.
  SetVersion("0.6.10");
  EXPECT_FALSE(exists(RecordPath()));
  ASSERT_FALSE(WriteRecord("0.6.9", 5000));
  SetVersion("0.6.10");
  auto text = readFile(RecordPath());
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["DisplayVersion"], "0.6.10");
  EXPECT_EQ(j["DisplayName"], "Vorna Zever");
  // The path has no scratch root in front, since WriteRecord cuts it off.
  EXPECT_EQ(j["UninstallString"], "\"/opt/vorna-zever/VornaBoost\" --uninstall");
  EXPECT_EQ(j["EstimatedSize"], 5000);
}

TEST_F(ScratchRoot, ShortcutsCarryOurIcon) {
  // Only the fields that the shortcut functions read are filled in. The desktop folder has to
  // exist beforehand, because WriteShortcuts leaves the shortcut out otherwise.
  User u;
  u.Uid = ::getuid();
  u.Gid = ::getgid();
  u.DesktopDir = home_ + "/Desktop";
  ASSERT_FALSE(WriteShortcuts(InstalledPath(), &u));
  auto menu = readFile(MenuEntryPath());
  ASSERT_TRUE(menu);
  EXPECT_EQ(execProgram(*menu), InstalledPath());
  EXPECT_NE(menu->find("\nIcon=vorna-zever\n"), std::string::npos);
  for (int size : kIconSizes) {
    SCOPED_TRACE(size);
    auto png = readFile(IconPath(size));
    ASSERT_TRUE(png);
    auto want = IconPNG(size);
    ASSERT_EQ(png->size(), want.size());
    EXPECT_EQ(0, std::memcmp(png->data(), want.data(), want.size()));
    // The PNG header's width is the size the theme folder promises.
    ASSERT_GT(png->size(), 24u);
    // A PNG has 8 signature bytes, then 4 of length and 4 of chunk type, so the width sits in
    // bytes 16 to 19, highest byte first. Every size here is below 256 and fits in byte 19.
    EXPECT_EQ(static_cast<unsigned char>((*png)[19]), size);
  }
  EXPECT_TRUE(exists(u.DesktopDir + "/vorna-zever.desktop"));
  RemoveShortcuts(&u);
  EXPECT_FALSE(exists(MenuEntryPath()));
  EXPECT_FALSE(exists(IconPath(16)));
  EXPECT_FALSE(exists(u.DesktopDir + "/vorna-zever.desktop"));
}

TEST(Icon, EveryFormIsCompiledIn) {
  for (int size : kIconSizes) {
    auto png = IconPNG(size);
    ASSERT_GT(png.size(), 8u) << size;
    // Byte 0 of a PNG signature is not a letter; "PNG" starts at byte 1.
    EXPECT_EQ(png[1], 'P');
  }
  EXPECT_TRUE(IconPNG(128).empty());
  auto ico = IconICO();
  ASSERT_GT(ico.size(), 6u);
  // Bytes 4 and 5 of an .ico hold the number of images, low byte first, so six images show up in
  // byte 4.
  EXPECT_EQ(ico[4], std::size(kIconSizes)) << "one image per size";
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(IconSVG().data()), IconSVG().size())
                .find("<svg"),
            std::string_view::npos);
}

// A process that ends when told, standing in for the uninstaller that must exit first.
struct Waiter {
  pid_t pid = -1;
  // The write end of the pipe. The child blocks in read until every copy of this end is closed.
  int fd = -1;
  Waiter() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char c;
      (void)!::read(p[0], &c, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    fd = p[1];
  }
  // The pipe must be closed before waitpid, or the child would never end and the wait would hang.
  // The wait matters to the helper too: an ended but uncollected process still answers kill with
  // signal 0. Calling it twice is harmless, as both fields are reset.
  void End() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Waiter() { End(); }
};

TEST_F(ScratchRoot, FolderGoesOnlyAfterTheProcessExitsAndOnlyWhenEmpty) {
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "a file of the user's" : "only our files");
    const std::string dir = root_ + (foreign ? "/d2" : "/d1");
    write(dir + "/VornaBoost", "x");
    write(dir + "/VornaBoost.old", "x");
    if (foreign) write(dir + "/notes.txt", "mine");
    Waiter w;
    // The helper is forked while the pipe is open and inherits its write end. It closes all its
    // descriptors, and without that End would wait for a child that never sees the pipe close.
    ASSERT_FALSE(removeFolderAfterExit(dir, w.pid));
    // Three rounds of the helper's 100 ms polling, enough for one that does not wait to be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(exists(dir + "/VornaBoost")) << "removed while the program still ran";
    w.End();
    // The helper removes the files one after another: wait for the last of ours.
    EXPECT_TRUE(testutil::Eventually(
        [&] { return !exists(dir + "/VornaBoost") && !exists(dir + "/VornaBoost.old"); }));
    // The user's file keeps rmdir from succeeding, so the folder stays with just that file in it.
    if (foreign) {
      EXPECT_TRUE(exists(dir + "/notes.txt"));
    } else {
      EXPECT_TRUE(testutil::Eventually([&] { return !exists(dir); }));
    }
  }
}

TEST_F(ScratchRoot, UninstallRunsEveryStepPastFailures) {
  // Filled in by hand so that every folder lies under the scratch home, whatever the environment
  // of the test run says.
  User u;
  u.Uid = ::getuid();
  u.Home = home_;
  u.ConfigDir = home_ + "/.config";
  u.CacheDir = home_ + "/.cache";
  u.DataDir = home_ + "/.local/share";
  u.DesktopDir = home_ + "/Desktop";
  write(UnitPath(), unitText(InstalledPath()));
  ASSERT_FALSE(SetAutostart(true, InstalledPath()));
  ASSERT_FALSE(WriteShortcuts(InstalledPath(), &u));
  write(home_ + "/.local/bin/VornaBooster", "old");
  write(home_ + "/.local/opt/vorna-booster/VornaBooster", "old");
  write(u.ConfigDir + "/VornaBooster/settings.json", "{}");
  write(u.CacheDir + "/VornaBoost/updates/VornaBoost-0.7.0", "x");
  write(u.CacheDir + "/VornaBooster/x", "x");
  const std::string dir = root_ + "/opt/vorna-zever";
  write(dir + "/VornaBoost", "x");

  FakeSystem sys;
  // Makes the netfilter step fail, so that a later step than the record is seen failing as well.
  sys.failChains = true;
  // A folder where the record should be: its step fails, the later ones still run.
  write(RecordPath() + "/x", "x");
  auto sink = std::make_shared<core::LogCapture>();
  auto steps = Uninstall(dir, u, sys, core::Logger(sink, core::Level::Debug));

  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s.Step);
  EXPECT_EQ(names, (std::vector<std::string>{"service", "autostart", "shortcuts", "record",
                                             "legacy", "netfilter", "settings", "folder"}));
  ASSERT_EQ(steps.size(), 8u);
  // The indexes follow the list of names above: 3 is the record, where unlink fails on a folder,
  // and 5 is netfilter.
  EXPECT_TRUE(steps[3].Err) << "the record could not go";
  EXPECT_TRUE(steps[5].Err) << "the chains failed";
  EXPECT_TRUE(sink->Has("шаг удаления не удался"));
  // The second chain is still attempted after the first has failed, and no later step calls the
  // system.
  EXPECT_EQ(sys.calls.back(), "chain filter VORNA-TCP");
  EXPECT_NE(std::find(sys.calls.begin(), sys.calls.end(), "chain mangle VB-DIVERT"),
            sys.calls.end());
  EXPECT_NE(std::find(sys.calls.begin(), sys.calls.end(), "disable --now vornaboost.service"),
            sys.calls.end());
  EXPECT_FALSE(exists(UnitPath()));
  EXPECT_FALSE(exists(home_ + "/.config/autostart/vorna-zever.desktop"));
  EXPECT_FALSE(exists(MenuEntryPath()));
  EXPECT_FALSE(exists(IconPath(48)));
  EXPECT_FALSE(exists(home_ + "/.local/bin/VornaBooster"));
  // The folder held nothing but the old program, so the rmdir in RemoveLegacy could take it away.
  EXPECT_FALSE(exists(home_ + "/.local/opt/vorna-booster"));
  EXPECT_FALSE(exists(u.ConfigDir + "/VornaBooster"));
  EXPECT_FALSE(exists(u.CacheDir + "/VornaBoost"));
  EXPECT_FALSE(exists(u.CacheDir + "/VornaBooster"));
  // The folder goes once this process has exited; the test process lives on, so it stays.
  EXPECT_TRUE(exists(dir + "/VornaBoost"));
}

}  // namespace
}  // namespace vb::install
