/*
 * Checks the process tools against real processes: `sleep` started under a Windows path, and a
 * small program that plays Wine's loader and preloader. The tests start such children, look for
 * them through Running, Candidates and Find, end them with Close, and start programs through
 * StartAsUser and Reopen. A child that has ended stays in /proc as a zombie until it is waited
 * for, so each test reaps what it forked and then sets the stored pid to -1. Run as root, the
 * tests also check the switch to uid 65534; otherwise they expect their own user.
 */
#include "internal/procs/procs.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vb::procs {
namespace {

// A child that looks like a Wine program: `sleep` started with a Windows path as argv[0].
struct Child {
  // Above zero only while there is a child to reap; -1 keeps the destructor from signalling a
  // number the kernel may since have given to another process.
  pid_t pid = -1;
  Child(const std::string& argv0, bool ignoreTerm) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ignoreTerm) {
      // SIG_IGN survives exec, so the child shrugs off the polite request.
      sigset_t none;
      sigemptyset(&none);
      posix_spawnattr_setsigdefault(&attr, &none);
      // The disposition belongs to the whole test process, so it is ignored only around the spawn
      // and put back right after; otherwise children started later would ignore SIGTERM too.
      signal(SIGTERM, SIG_IGN);
    }
    // argv wants writable char pointers, hence the local copies. The 30 seconds also bound how
    // long a forgotten child can live.
    std::string a0 = argv0, secs = "30";
    char* argv[] = {a0.data(), secs.data(), nullptr};
    posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
    if (ignoreTerm) signal(SIGTERM, SIG_DFL);
    posix_spawnattr_destroy(&attr);
    // Until exec has happened the child still shows our own command line.
    for (int i = 0; i < 200 && pid > 0; ++i) {
      // At most 200 tries 5 ms apart, so the constructor returns after about a second even if the
      // name never shows up.
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      std::string a;
      // Arguments in cmdline are separated by NUL bytes, so reading up to the first one yields
      // argv[0] alone, spaces included.
      std::getline(f, a, '\0');
      if (a == argv0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // SIGKILL, because a child built with ignoreTerm would sit through SIGTERM and leave waitpid
  // blocked until its sleep ran out.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Does not block: WNOHANG makes waitpid return 0 while the child runs. A true result has also
  // reaped the child, so its status is gone and pid no longer names it.
  bool exited() {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
};

// An entry matches whole trailing components of a path, and either kind of slash will do: the
// browser entry fits both the C: path and the drive_c one. browser.exe under c:\other lacks the
// folders the entry names, and notdiscord.exe ends in the right letters but not at a component
// boundary.
TEST(Procs, Match) {
  const NameSet set = {"discord.exe", "yandex\\yandexbrowser\\application\\browser.exe"};
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"c:\\users\\a\\appdata\\local\\discord\\app-1\\discord.exe", true},
      {"/opt/discord/discord.exe", true},
      {"discord.exe", true},
      {"c:\\program files\\yandex\\yandexbrowser\\application\\browser.exe", true},
      {"/home/u/.wine/drive_c/yandex/yandexbrowser/application/browser.exe", true},
      {"c:\\other\\browser.exe", false},
      {"c:\\games\\notdiscord.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Match(c.path, set), c.want);
  }
}

// Two programs are started so that the lists can be told apart: Running reports both in lower
// case, while Candidates leaves out explorer.exe, which comes from the Windows folder.
TEST(Procs, RunningCandidatesAndFindSeeWinePrograms) {
  Child game("C:\\Games\\Foo\\VbTestGameQ.exe", false);
  Child sys("C:\\Windows\\explorer.exe", false);
  ASSERT_GT(game.pid, 0);
  ASSERT_GT(sys.pid, 0);

  auto running = Running();
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_TRUE(running->count("vbtestgameq.exe"));
  EXPECT_TRUE(running->count("explorer.exe"));

  auto cand = Candidates({});
  ASSERT_TRUE(cand);
  EXPECT_TRUE(std::is_sorted(cand->begin(), cand->end()));
  EXPECT_NE(std::find(cand->begin(), cand->end(), "vbtestgameq.exe"), cand->end());
  EXPECT_EQ(std::find(cand->begin(), cand->end(), "explorer.exe"), cand->end());
  // The size check comes first because size() - 4 would wrap around for a shorter name; it also
  // rejects a bare ".exe".
  for (const auto& n : *cand) EXPECT_TRUE(n.size() > 4 && n.substr(n.size() - 4) == ".exe") << n;
  // The argument lists names to leave out, compared without regard to case: VbTestGameQ.EXE
  // removes vbtestgameq.exe.
  auto cand2 = Candidates({"VbTestGameQ.EXE"});
  ASSERT_TRUE(cand2);
  EXPECT_EQ(std::find(cand2->begin(), cand2->end(), "vbtestgameq.exe"), cand2->end());

  auto byName = Find({"VbTestGameQ.exe"});
  ASSERT_TRUE(byName);
  // The odd program name matters here: a common one could also be running on the developer's
  // machine and break the count of one.
  ASSERT_EQ(byName->size(), 1u);
  EXPECT_EQ((*byName)[0].PID, game.pid);
  // Case is ignored for matching only; the reported path keeps the spelling the program was
  // started with.
  EXPECT_EQ((*byName)[0].Path, "C:\\Games\\Foo\\VbTestGameQ.exe");
  auto byTail = Find({"foo\\vbtestgameq.exe"});
  ASSERT_TRUE(byTail);
  EXPECT_EQ(byTail->size(), 1u);
  auto wrongTail = Find({"bar\\vbtestgameq.exe"});
  ASSERT_TRUE(wrongTail);
  EXPECT_TRUE(wrongTail->empty());
}

// The polite child dies of SIGTERM, so Close has to return well inside its 5 second limit. The
// stubborn one ignores SIGTERM, so Close must wait the full 300 ms and then use SIGKILL.
TEST(Procs, CloseAsksFirstAndKillsAfterTheLimit) {
  using namespace std::chrono;
  Child polite("C:\\x\\VbPolite.exe", false);
  Child stubborn("C:\\x\\VbStubborn.exe", true);
  ASSERT_GT(polite.pid, 0);
  ASSERT_GT(stubborn.pid, 0);

  std::set<int32_t> both{polite.pid, stubborn.pid};
  EXPECT_EQ(alive(both), 2);

  auto t0 = steady_clock::now();
  Close({{polite.pid, ""}}, seconds(5));
  EXPECT_LT(steady_clock::now() - t0, seconds(2))
      << "a process that ends on SIGTERM is not waited out";
  // Reaps the child and sets polite.pid to -1, which the last check of this test relies on.
  EXPECT_TRUE(polite.exited());

  t0 = steady_clock::now();
  Close({{stubborn.pid, ""}}, milliseconds(300));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  int st = 0;
  // Waits by hand rather than through exited(), because the status is needed to tell death by
  // SIGKILL from death by SIGTERM.
  ASSERT_EQ(waitpid(stubborn.pid, &st, 0), stubborn.pid);
  stubborn.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);

  // After a successful exited() the pid is -1, so 999999 stands in for a process that is not
  // there. The set is a named variable because alive() also removes the ended pids from it.
  std::set<int32_t> gone{polite.pid > 0 ? polite.pid : 999999};
  EXPECT_EQ(alive(gone), 0);
  EXPECT_TRUE(gone.empty());
}

TEST(Procs, StartAsUserRunsAsTheDesktopUser) {
  testutil::ScratchDir dir("vb-procs");
  // When root creates the folder, uid 65534 could not write its result there without this; chmod,
  // unlike mkdir, is not cut down by the umask.
  chmod(dir.Path().c_str(), 0777);
  uid_t want = getuid();
  if (geteuid() == 0) {
    // As root, the user named by sudo is the desktop user; nobody stands in for them.
    want = 65534;
    setenv("SUDO_UID", "65534", 1);
  }
  std::string out = dir / "uid";
  // The shell writes to a .tmp name and renames it, so the polling below finds either no file or a
  // complete one, never an empty file just opened.
  auto err = StartAsUser("/bin/sh", {"-c", "id -u > " + out + ".tmp && mv " + out + ".tmp " + out});
  ASSERT_FALSE(err) << err.text();
  std::string got;
  testutil::Eventually(
      [&] {
        std::ifstream f(out);
        std::getline(f, got);
        return !got.empty();
      },
      std::chrono::seconds(2));
  EXPECT_EQ(got, std::to_string(want));

  auto missing = StartAsUser("/nonexistent/prog", {});
  ASSERT_TRUE(missing);
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(missing.text().rfind("запуск: ", 0), 0u) << missing.text();
  // The environment is shared by all tests in this process, so the variable must not leak into the
  // next one.
  if (geteuid() == 0) unsetenv("SUDO_UID");
}

// The user a test's own "desktop" programs run as: nobody when the test runs as root, so that
// starting them again as their owner is seen to switch users; else the test's user.
uid_t testUser() { return geteuid() == 0 ? 65534 : getuid(); }

// Starts a program as `uid` in `dir` with exactly `env`, the way a user's launcher would.
pid_t startAs(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& dir) {
  // Copies give execve the writable strings it asks for. Both pointer arrays are built before
  // fork, which leaves the child nothing but system calls to make.
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (geteuid() == 0 && uid != 0) {
      // The order is fixed: once setuid has given up root, the process may no longer change its
      // groups. The uid doubles as the gid.
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    // _exit skips exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  return pid;
}

// One line the stand-in wrote: who and where it ran, and its command line as /proc shows it.
struct StandinLine {
  int32_t pid = 0;
  uid_t uid = 0;
  std::string cwd, prefix, noExec, cmdline;
};

// A log that does not exist yet gives an empty list, so callers can poll this until the number of
// lines they expect is there.
std::vector<StandinLine> readStandinLog(const std::string& path) {
  std::vector<StandinLine> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    StandinLine l;
    // Extraction stops at white space, so the folder and prefix must contain none. The command
    // line comes last and takes the rest of the line, which lets "--profile=a b" through whole.
    ss >> l.pid >> l.uid >> l.cwd >> l.prefix >> l.noExec;
    std::getline(ss >> std::ws, l.cmdline);
    out.push_back(l);
  }
  return out;
}

// Wine's loader and preloader, both the stand-in, in a folder of their own.
std::string installStandin(const testutil::ScratchDir& dir) {
  namespace fs = std::filesystem;
  const std::string bin = dir / "wine";
  fs::create_directories(bin);
  // Both files have the same content; the program picks its role by whether argv[0] ends in
  // "-preloader".
  for (const char* name : {"wine64", "wine64-preloader"}) {
    fs::copy_file(VB_WINE_STANDIN, bin + "/" + name);
    chmod((bin + "/" + name).c_str(), 0755);
  }
  chmod(bin.c_str(), 0755);
  return bin;
}

// Follows one program through its whole cycle: started by the loader, found, closed, then reopened
// from the record Find made while it ran. The second log line must match the first in user, folder
// and prefix, with the extra argument added.
TEST(Procs, ReopensAWineProgramFromWhatLinuxKnowsOfIt) {
  testutil::ScratchDir dir("vb-procs-wine");
  chmod(dir.Path().c_str(), 0777);
  const std::string bin = installStandin(dir);
  const std::string prefix = dir / "prefix", game = dir / "game", log = dir / "log";
  for (const auto& d : {prefix, game}) {
    std::filesystem::create_directory(d);
    chmod(d.c_str(), 0777);
  }
  const uid_t user = testUser();
  const std::string windowsPath = "C:\\Games\\Vorna\\chrome.exe";
  pid_t first =
      startAs(user, {bin + "/wine64", windowsPath, "--profile=a b"},
              {"WINEPREFIX=" + prefix, "VB_STANDIN_LOG=" + log, "PATH=/usr/bin:/bin"}, game);
  ASSERT_GT(first, 0);
  std::vector<StandinLine> lines;
  pid_t ours = first;  // our child until reaped
  // Whatever the test's outcome, neither stand-in outlives it.
  struct Reap {
    // References, so the destructor sees the pid and log lines as they are when the test ends, not
    // as they were here.
    pid_t& ours;
    std::vector<StandinLine>& lines;
    ~Reap() {
      if (ours > 0) {
        kill(ours, SIGKILL);
        waitpid(ours, nullptr, 0);
      }
      // The reopened program is known only by its logged pid, so it is killed without a wait.
      if (lines.size() > 1 && lines[1].pid > 0) kill(lines[1].pid, SIGKILL);
    }
  } reap{ours, lines};
  // The line is written after the command line has been rewritten and the SIGTERM handler set, so
  // its arrival means that both Find and Close can be tried.
  ASSERT_TRUE(testutil::Eventually([&] { return (lines = readStandinLog(log)).size() == 1; }));
  EXPECT_EQ(lines[0].cmdline, windowsPath + "|--profile=a b");

  auto found = Find({"chrome.exe"});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  const Proc& p = found->front();
  // The loader replaces itself by exec, so the preloader keeps the pid that fork returned.
  EXPECT_EQ(p.PID, first);
  EXPECT_EQ(p.Path, windowsPath);  // what the catalogs match
  EXPECT_EQ(p.Launch.Exe, bin + "/wine64-preloader");
  EXPECT_EQ(p.Launch.Argv, (std::vector<std::string>{windowsPath, "--profile=a b"}));
  EXPECT_EQ(p.Launch.Dir, game);
  EXPECT_EQ(p.Launch.UID, user);

  Close(*found, std::chrono::seconds(5));
  int st = 0;
  ASSERT_EQ(waitpid(first, &st, 0), first);
  ours = -1;
  // Exit code 0 comes from the SIGTERM handler ending the wait; a SIGKILL would show as a signal
  // instead.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "closed politely";

  auto err = Reopen(p, {"--restore-last-session"});
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(testutil::Eventually([&] { return (lines = readStandinLog(log)).size() == 2; }));
  const StandinLine& again = lines[1];
  EXPECT_NE(again.pid, first);
  EXPECT_EQ(again.uid, user);
  EXPECT_EQ(again.cwd, game);
  EXPECT_EQ(again.prefix, prefix);
  // Started through the loader again, which handed over to its preloader itself.
  EXPECT_EQ(again.noExec, "1");
  EXPECT_EQ(again.cmdline, windowsPath + "|--profile=a b|--restore-last-session");
  auto back = Find({"chrome.exe"});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().PID, again.pid);
}

// Checks only the command that would be run; none is started. The cases cover a native program,
// Wine with and without a loader beside the preloader, an argument already present, and a record
// with no start data.
TEST(Procs, ReopenCommandFollowsTheProgramsOwnStart) {
  testutil::ScratchDir dir("vb-procs-cmd");
  const std::string bin = installStandin(dir);
  const std::string lone = dir / "lone-preloader";  // a preloader without its loader beside it
  std::filesystem::copy_file(VB_WINE_STANDIN, lone);
  using V = std::vector<std::string>;
  // The loader case expects WINELOADERNOEXEC to be gone and the other two kept, since the loader
  // sets that variable itself.
  const V env{"WINEPREFIX=/home/u/.wine", "WINELOADERNOEXEC=1", "DISPLAY=:0"};
  struct Case {
    const char* name;
    Proc p;
    V extra;
    Command want;
    // A non-empty text marks a case that must fail with exactly this message; `want` is then not
    // looked at.
    std::string err = "";
  } cases[] = {
      {"a native program, argv[0] as it was",
       {7,
        "/usr/lib/firefox/firefox",
        {"/usr/lib/firefox/firefox", {"firefox", "-P", "x"}, "/home/u", {"A=1"}, 1000}},
       {"--restore-last-session"},
       {"/usr/lib/firefox/firefox",
        {"firefox", "-P", "x", "--restore-last-session"},
        {"A=1"},
        "/home/u"}},
      {"a Wine program through the loader beside its preloader",
       {8,
        "C:\\App\\Discord.exe",
        {bin + "/wine64-preloader", {"C:\\App\\Discord.exe", "--start"}, "/g", env, 1000}},
       {},
       {bin + "/wine64",
        {bin + "/wine64", "C:\\App\\Discord.exe", "--start"},
        {"WINEPREFIX=/home/u/.wine", "DISPLAY=:0"},
        "/g"}},
      {"a Wine program whose loader is not beside it",
       {9, "C:\\App\\Discord.exe", {lone, {"C:\\App\\Discord.exe"}, "", {}, 1000}},
       {"--restore-last-session", "--restore-last-session"},
       {lone, {lone, "C:\\App\\Discord.exe", "--restore-last-session"}, {}, dir.Path() + "/"}},
      {"an argument it already has is not added twice",
       {10, "/opt/b/brave", {"/opt/b/brave", {"brave", "--restore-last-session"}, "/", {}, 1000}},
       {"--restore-last-session"},
       {"/opt/b/brave", {"brave", "--restore-last-session"}, {}, "/"}},
      {"nothing known of its start",
       {11, "C:\\App\\Discord.exe", {}},
       {},
       {},
       "запуск: неизвестно, как программа была запущена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reopenCommand(c.p, c.extra);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Exe, c.want.Exe);
    EXPECT_EQ(got->Argv, c.want.Argv);
    EXPECT_EQ(got->Env, c.want.Env);
    // An empty Dir in the record falls back to the folder of the executable, with its trailing
    // slash, as the lone preloader case shows.
    EXPECT_EQ(got->Dir, c.want.Dir);
  }
}

}  // namespace
}  // namespace vb::procs
