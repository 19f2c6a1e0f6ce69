/*
 * Drives elevateOrExit and runUninstall with fake steps that write each request into a Trace, then
 * compares the result and the whole ordered list, so a missing, extra or misplaced step fails the
 * case. Nothing on the machine is touched by those tables. The last test instead starts the built
 * program from a scratch install root under a virtual display, answers its question box with a key
 * press, and checks the exit code, the output and the files left behind.
 */
#include "cmd/gui/roles.h"

#include "internal/install/install.h"
#include "internal/shell/testing_display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vb::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// runUninstall cuts this at the last slash, so the folder it passes to Remove is /opt/vorna-zever.
const std::string kExe = "/opt/vorna-zever/VornaBoost";

// argv of a command line, for the roles that read it.
struct Args {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  // The pointers lead into the strings held by words, so they are taken only after words has its
  // final contents. Changing words later, or copying an Args, would leave ptrs pointing at the
  // wrong strings.
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) ptrs.push_back(s.data());
    // Closes the list as argv[argc] does in main; argc() does not count it.
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

// Every step a role took, in order.
struct Trace {
  std::vector<std::string> steps;
  void add(std::string s) { steps.push_back(std::move(s)); }
};

TEST(ElevateOrExit, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool elevated = false;
    bool installed = true;
    bool serviceRefuses = false;
    bool pkexecFails = false;
    bool exit;                       // elevateOrExit's answer
    std::vector<std::string> steps;  // what it asked for
  };
  // Rows are filled by position: after args come elevated, installed, serviceRefuses, pkexecFails
  // and exit. So false, true, true, false, true is an installed copy whose service refuses: the
  // request fails, a note is written, pkexec succeeds and this copy must exit.
  const std::vector<Case> cases = {
      {"has the rights already", {"VornaBoost"}, true, true, false, false, false, {}},
      {"installed: the service starts the copy",
       {"VornaBoost"},
       false,
       true,
       false,
       false,
       true,
       {"request ''"}},
      {"autostart goes along",
       {"VornaBoost", "--autostart"},
       false,
       true,
       false,
       false,
       true,
       {"request '--autostart'"}},
      {"service refuses: pkexec",
       {"VornaBoost", "--autostart"},
       false,
       true,
       true,
       false,
       true,
       {"request '--autostart'", "note служба запуска не открыла программу: not-admin",
        "pkexec '--autostart'"}},
      {"not installed: pkexec without asking the service",
       {"VornaBoost"},
       false,
       false,
       false,
       false,
       true,
       {"pkexec ''"}},
      {"pkexec refused: carries on without rights",
       {"VornaBoost"},
       false,
       false,
       false,
       true,
       false,
       {"pkexec ''", "note pkexec: код выхода 126"}},
      {"headless: the service starts a headless copy",
       {"VornaBoost", "--headless"},
       false,
       true,
       false,
       false,
       true,
       {"request '--headless'"}},
      {"headless refused: runs as it is, no password prompt",
       {"VornaBoost", "--headless"},
       false,
       true,
       true,
       false,
       false,
       {"request '--headless'", "note служба запуска не открыла программу: not-admin"}},
      {"headless, not installed: runs as it is",
       {"VornaBoost", "--headless"},
       false,
       false,
       false,
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace t;
    // Elevated, Exe and Installed leave no trace, so a row lists only requests, pkexec runs and
    // notes.
    ElevateSteps s;
    s.Elevated = [&] { return c.elevated; };
    s.Exe = [] { return core::Result<std::string>(kExe); };
    s.Installed = [&](const std::string& exe) {
      EXPECT_EQ(exe, kExe);
      return c.installed;
    };
    s.Request = [&](const std::string& arg) {
      t.add("request '" + arg + "'");
      // An empty Error means success. The refusal's text must reappear in the note, behind the
      // prefix elevateOrExit puts before it.
      return c.serviceRefuses ? core::Error::New("not-admin") : core::Error();
    };
    s.RunAsAdmin = [&](const std::string& exe, const std::string& arg) {
      EXPECT_EQ(exe, kExe);
      t.add("pkexec '" + arg + "'");
      return c.pkexecFails ? core::Error::New("pkexec: код выхода 126") : core::Error();
    };
    s.Note = [&](const std::string& line) { t.add("note " + line); };
    Args a(c.args);
    EXPECT_EQ(elevateOrExit(a.argc(), a.argv(), s), c.exit);
    EXPECT_EQ(t.steps, c.steps);
  }
}

// With no path there is nothing to look up or to hand to pkexec, so the role must go on without
// trying either way of getting rights.
TEST(ElevateOrExit, UnknownProgramPathCarriesOn) {
  ElevateSteps s;
  bool asked = false;
  s.Elevated = [] { return false; };
  s.Exe = [] { return core::Result<std::string>(core::Fail(core::Error::New("нет /proc"))); };
  s.Installed = [&](const std::string&) { return asked = true; };
  // The comma sets the flag and then yields an empty Error, that is, success. A stray call would
  // therefore also turn the result to true.
  s.Request = [&](const std::string&) { return asked = true, core::Error(); };
  s.RunAsAdmin = [&](const std::string&, const std::string&) {
    return asked = true, core::Error();
  };
  s.Note = [](const std::string&) {};
  Args a({"VornaBoost"});
  EXPECT_FALSE(elevateOrExit(a.argc(), a.argv(), s));
  EXPECT_FALSE(asked);
}

TEST(Uninstall, StepsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool root;
    bool yes = true;
    bool elevateFails = false;
    int code;
    std::vector<std::string> steps;
  };
  const std::string question =
      "ask Vorna Zever: Удалить Vorna Zever с этого компьютера?\n\nНастройки и сохранённый вход "
      "тоже будут удалены.";
  const std::string farewell = "inform Vorna Zever: Vorna Zever удалён. Спасибо, что были с нами!";
  // After args come root, yes, elevateFails and the exit code. Declining is a normal end with code
  // 0; a failed Elevate gives 1 and no farewell.
  const std::vector<Case> cases = {
      {"user says no", {"VornaBoost", "--uninstall"}, false, false, false, 0, {question}},
      {"user says yes: root removes, the user's copy says goodbye",
       {"VornaBoost", "--uninstall"},
       false,
       true,
       false,
       0,
       {question, "elevate " + kExe, farewell}},
      {"pkexec refused: no goodbye",
       {"VornaBoost", "--uninstall"},
       false,
       true,
       true,
       1,
       {question, "elevate " + kExe, "note pkexec: отказано"}},
      {"the root copy removes without asking again",
       {"VornaBoost", "--uninstall", "--confirmed"},
       true,
       true,
       false,
       0,
       {"remove /opt/vorna-zever"}},
      {"root from the start: asks, removes, says goodbye",
       {"VornaBoost", "--uninstall"},
       true,
       true,
       false,
       0,
       {question, "remove /opt/vorna-zever", farewell}},
      {"root says no", {"VornaBoost", "--uninstall"}, true, false, false, 0, {question}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace t;
    UninstallSteps s;
    s.Exe = [] { return core::Result<std::string>(kExe); };
    s.Root = [&] { return c.root; };
    // With --confirmed this is never reached, so the yes in that row has no effect.
    s.Ask = [&](const std::string& title, const std::string& text) {
      t.add("ask " + title + ": " + text);
      return c.yes;
    };
    s.Inform = [&](const std::string& title, const std::string& text) {
      t.add("inform " + title + ": " + text);
    };
    // Only records the call. What the elevated copy would do is covered by the --confirmed row,
    // which is why no remove step follows elevate here.
    s.Elevate = [&](const std::string& exe) {
      t.add("elevate " + exe);
      return c.elevateFails ? core::Error::New("pkexec: отказано") : core::Error();
    };
    s.Remove = [&](const std::string& dir) {
      t.add("remove " + dir);
      return core::Error();
    };
    s.Note = [&](const std::string& line) { t.add("note " + line); };
    Args a(c.args);
    EXPECT_EQ(runUninstall(a.argc(), a.argv(), s), c.code);
    EXPECT_EQ(t.steps, c.steps);
  }
}

// The real program under a virtual display: the question is a window of its own, and "Нет"
// (focused from the start, so Enter answers it) leaves the installation as it was.
TEST(Uninstall, QuestionBoxOnTheDisplayAndNoKeepsEverything) {
  const std::string xvfb = shell::FindProgram("Xvfb");
  const std::string xdotool = shell::FindProgram("xdotool");
  const std::string timeout = shell::FindProgram("timeout");
  if (xvfb.empty() || xdotool.empty() || timeout.empty()) {
    GTEST_SKIP() << "ТЕСТ ОКНА ПРОПУЩЕН: нет Xvfb или xdotool (пакеты xvfb, xdotool)";
  }
  shell::VirtualDisplay x;
  ASSERT_TRUE(x.Start(xvfb, "1024x768x24"));

  char tmpl[] = "/tmp/vb-roles-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  install::SetRoot(root);
  fs::create_directories(install::Dir());
  fs::copy_file(std::string(VB_BIN_DIR) + "/VornaBoost", install::InstalledPath());
  // The paths are stored as strings while the scratch root is set, so they stay valid after it is
  // cleared below.
  const std::vector<std::string> kept = {install::InstalledPath(), install::RecordPath(),
                                         install::UnitPath(), install::MenuEntryPath()};
  for (const auto& p : kept) {
    fs::create_directories(fs::path(p).parent_path());
    // The program copied above already exists and must not be overwritten; the other entries only
    // need to be present, so a placeholder will do.
    if (!fs::exists(p)) std::ofstream(p) << "ours\n";
  }
  // Clears the root for this test process; the program started below is given it through
  // VB_TEST_ROOT.
  install::SetRoot("");

  const std::string out = root + "/uninstall.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Both output streams go to the file the parent reads at the end. WAYLAND_DISPLAY is removed
    // so that the box opens on the virtual X display. If exec fails, _exit leaves with 127 without
    // running the test runner's exit handlers.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("VB_TEST_ROOT", root.c_str(), 1);
    // In a sanitizer build: GTK and fontconfig keep caches for the life of the process, which
    // the leak checker would count against a program that ends right after its box.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The colon is added only after existing options: a=1 becomes a=1:detect_leaks=0.
    const std::string opts =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    ::setenv("ASAN_OPTIONS", opts.c_str(), 1);
    const std::string exe = kept[0];
    ::execl(exe.c_str(), exe.c_str(), "--uninstall", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // However the test ends, the program and the scratch folder go.
  struct Cleanup {
    pid_t pid;
    std::string root;
    // Runs on a failed ASSERT too, since that returns from the test. Being declared after x, it is
    // destroyed first, so the program is killed before the display object goes.
    ~Cleanup() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      fs::remove_all(root);
    }
  } cleanup{pid, root};
  // The box appears under its title; Enter goes to the focused button.
  const std::string onDisplay = "DISPLAY=" + x.display() + " ";
  const std::string ids = root + "/window";
  // The search waits for a visible window whose whole title matches, and timeout ends that wait
  // after 20 s with a non-zero code. The window id is passed back through a file.
  EXPECT_EQ(shell::RunProgram({"/bin/sh", "-c",
                               onDisplay + timeout + " 20 " + xdotool +
                                   " search --sync --onlyvisible --name '^Vorna Zever$' > " + ids}),
            0);
  std::ifstream idf(ids);
  std::string id;
  std::getline(idf, id);
  ASSERT_FALSE(id.empty()) << "no window titled Vorna Zever";
  // Return is sent only once the focus has really moved, otherwise the key could miss the box.
  EXPECT_EQ(shell::RunProgram({"/bin/sh", "-c",
                               onDisplay + xdotool + " windowfocus --sync " + id + " key Return"}),
            0);

  // If the program never ends, st keeps -1, whose low seven bits are all set, so WIFEXITED is
  // false and the assertion below fails.
  int st = -1;
  // waitpid gives 0 while the child runs; 1000 rounds of 10 ms allow it about 10 s.
  for (int i = 0; i < 1000 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFEXITED(st)) << "the program did not end after the answer";
  // The child is reaped, so its number may be reused; Cleanup must not signal it any more.
  cleanup.pid = -1;
  std::ifstream o(out);
  std::string said((std::istreambuf_iterator<char>(o)), {});
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
  // This is the prompt of askOnTerminal, the fallback when no box could be shown.
  EXPECT_EQ(said.find("[да/нет]"), std::string::npos) << "asked on the terminal instead";
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace vb::gui
