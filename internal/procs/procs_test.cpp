#include "internal/procs/procs.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace vb::procs {
namespace {

// A child that looks like a Wine program: `sleep` started with a Windows path as argv[0].
struct Child {
  pid_t pid = -1;
  Child(const std::string& argv0, bool ignoreTerm) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ignoreTerm) {
      // SIG_IGN survives exec, so the child shrugs off the polite request.
      sigset_t none;
      sigemptyset(&none);
      posix_spawnattr_setsigdefault(&attr, &none);
      signal(SIGTERM, SIG_IGN);
    }
    std::string a0 = argv0, secs = "30";
    char* argv[] = {a0.data(), secs.data(), nullptr};
    posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
    if (ignoreTerm) signal(SIGTERM, SIG_DFL);
    posix_spawnattr_destroy(&attr);
    // Until exec has happened the child still shows our own command line.
    for (int i = 0; i < 200 && pid > 0; ++i) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
      std::string a;
      std::getline(f, a, '\0');
      if (a == argv0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool exited() {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
};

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
  for (const auto& n : *cand) EXPECT_TRUE(n.size() > 4 && n.substr(n.size() - 4) == ".exe") << n;
  auto cand2 = Candidates({"VbTestGameQ.EXE"});
  ASSERT_TRUE(cand2);
  EXPECT_EQ(std::find(cand2->begin(), cand2->end(), "vbtestgameq.exe"), cand2->end());

  auto byName = Find({"VbTestGameQ.exe"});
  ASSERT_TRUE(byName);
  ASSERT_EQ(byName->size(), 1u);
  EXPECT_EQ((*byName)[0].PID, game.pid);
  EXPECT_EQ((*byName)[0].Path, "C:\\Games\\Foo\\VbTestGameQ.exe");
  auto byTail = Find({"foo\\vbtestgameq.exe"});
  ASSERT_TRUE(byTail);
  EXPECT_EQ(byTail->size(), 1u);
  auto wrongTail = Find({"bar\\vbtestgameq.exe"});
  ASSERT_TRUE(wrongTail);
  EXPECT_TRUE(wrongTail->empty());
}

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
  EXPECT_TRUE(polite.exited());

  t0 = steady_clock::now();
  Close({{stubborn.pid, ""}}, milliseconds(300));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  int st = 0;
  ASSERT_EQ(waitpid(stubborn.pid, &st, 0), stubborn.pid);
  stubborn.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);

  std::set<int32_t> gone{polite.pid > 0 ? polite.pid : 999999};
  EXPECT_EQ(alive(gone), 0);
  EXPECT_TRUE(gone.empty());
}

TEST(Procs, StartAsUserRunsAsTheDesktopUser) {
  testutil::ScratchDir dir("vb-procs");
  chmod(dir.Path().c_str(), 0777);
  uid_t want = getuid();
  if (geteuid() == 0) {
    // As root, the user named by sudo is the desktop user; nobody stands in for them.
    want = 65534;
    setenv("SUDO_UID", "65534", 1);
  }
  std::string out = dir / "uid";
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
  EXPECT_EQ(missing.text().rfind("запуск: ", 0), 0u) << missing.text();
  if (geteuid() == 0) unsetenv("SUDO_UID");
}

}  // namespace
}  // namespace vb::procs
