// Matching process paths against name sets, the cached owner table, and the Linux socket
// tables and process paths on this very process and a child started with a Windows-style
// command line (as Wine shows its programs).
#include "internal/capture/owners.h"

#include "internal/core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace vb::capture {
namespace {

using namespace std::chrono_literals;

TEST(MatchProcess, NamesAndPathTails) {
  struct C {
    std::vector<std::string> set;
    std::string path;
    bool want;
  };
  std::vector<C> cases = {
      {{"game.exe"}, "c:\\games\\x\\game.exe", true},
      {{"game.exe"}, "d:/other/game.exe", true},
      {{"game.exe"}, "c:\\games\\game.exe.bak", false},
      {{"game.exe"}, "game.exe", true},
      {{"x\\game.exe"}, "c:\\games\\x\\game.exe", true},
      {{"x\\game.exe"}, "c:\\games\\y\\game.exe", false},
      {{"x\\game.exe"}, "c:\\games\\xx\\game.exe", false},
      {{"x\\game.exe"}, "x\\game.exe", false},  // a tail needs the backslash before it
      {{"Game.EXE"}, "c:\\games\\game.exe", true},
      {{"X\\Game.exe"}, "/home/u/games/x/game.exe", true},
      {{"x/game.exe"}, "c:\\games\\x\\game.exe", false},  // forward slashes in entries never match
      {{"Игра.exe"}, "c:\\игры\\игра.exe", true},
      {{"ИГРЫ\\ИГРА.EXE"}, "c:\\игры\\игра.exe", true},
      {{"ЁЖ.exe"}, "c:\\ёж.exe", true},
      {{}, "c:\\games\\game.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(matchProcess(c.path, lowerSet(c.set)), c.want);
  }
}

TEST(OwnerTable, CachesForTheTtlAndFetchesForUnknownPorts) {
  int fetches = 0;
  PortOwners table = {{5000, 100}};
  core::Error fail;
  ownerTable t(200ms, [&]() -> core::Result<PortOwners> {
    ++fetches;
    if (fail) return core::Fail(fail);
    return table;
  });
  core::TimePoint now{};
  auto o = t.owner(5000, now);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, 100u);
  EXPECT_EQ(fetches, 1);

  table[5000] = 200;  // the system changed, the cache has not
  EXPECT_EQ(*t.owner(5000, now + 200ms), 100u);
  EXPECT_EQ(fetches, 1);

  // An unknown port is fetched for at once, even within the time-to-live.
  table[6000] = 300;
  EXPECT_EQ(*t.owner(6000, now + 210ms), 300u);
  EXPECT_EQ(fetches, 2);
  auto none = t.owner(7000, now + 220ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(fetches, 3);

  // A failed fetch is returned and the old table stays.
  fail = core::Error::New("нет таблицы");
  auto e = t.owner(7000, now + 230ms);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(fail));
  EXPECT_EQ(*t.owner(6000, now + 240ms), 300u);  // still fresh: answered without a fetch
  EXPECT_EQ(fetches, 4);
  EXPECT_FALSE(t.owner(6000, now + 500ms));  // stale: must fetch, and that fails
}

TEST(OwnedBy, NeverSelfSystemOrUnreadable) {
  NameSet set = lowerSet({"game.exe"});
  auto path = [](uint32_t pid) -> core::Result<std::string> {
    if (pid == 77) return core::Fail(core::Error::New("нет процесса"));
    return std::string("c:\\games\\game.exe");
  };
  EXPECT_TRUE(ownedBy(1234, 999, set, path));
  EXPECT_FALSE(ownedBy(999, 999, set, path));
  EXPECT_FALSE(ownedBy(4, 999, set, path));
  EXPECT_FALSE(ownedBy(0, 999, set, path));
  EXPECT_FALSE(ownedBy(77, 999, set, path));
}

TEST(SocketTable, ParsesRowsAndRejectsBrokenOnes) {
  std::string ok =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1388 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 "
      "0 4242 2 0000000000000000 0\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
      "0 99 1 0000000000000000 100 0 0 10 0\n";
  auto rows = parseSocketTable(ok, "/proc/net/tcp");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].port, 5000);
  EXPECT_EQ((*rows)[0].inode, 4242u);
  EXPECT_FALSE((*rows)[0].listening);
  EXPECT_EQ((*rows)[1].port, 80);
  EXPECT_TRUE((*rows)[1].listening);

  for (std::string bad : {std::string("hdr\n   0: 0100007F:1388 00000000:0000 07\n"),
                          std::string("hdr\n   0: 0100007F:zz 0:0 07 0:0 0:0 0 0 0 1\n"),
                          std::string("hdr\n   0: 0100007F:12345 0:0 07 0:0 0:0 0 0 0 1\n"),
                          std::string("hdr\n   0: 0100007F:1388 0:0 07 0:0 0:0 0 0 0 1x\n")}) {
    auto r = parseSocketTable(bad, "/proc/net/udp");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "/proc/net/udp: битая таблица");
  }
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

int boundSocket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(LinuxOwners, OurUdpSocketIsOursAndAListenerOwnsNothing) {
  int udp = boundSocket(SOCK_DGRAM);
  auto u = udpPortOwners();
  ASSERT_TRUE(u) << u.error().text();
  ASSERT_TRUE(u->count(localPort(udp)));
  EXPECT_EQ(u->at(localPort(udp)), static_cast<uint32_t>(getpid()));

  int ln = boundSocket(SOCK_STREAM);
  ASSERT_EQ(listen(ln, 4), 0);
  uint16_t lport = localPort(ln);
  int cl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(lport);
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto t = tcpPortOwners();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_FALSE(t->count(lport));  // the listener, and the connection not yet accepted
  ASSERT_TRUE(t->count(localPort(cl)));
  EXPECT_EQ(t->at(localPort(cl)), static_cast<uint32_t>(getpid()));
  close(cl);
  close(ln);
  close(udp);
}

TEST(LinuxOwners, ProcessPathOfThisProgram) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  auto p = processPath(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, core::ToLower(std::string(buf, static_cast<size_t>(n))));
  EXPECT_FALSE(processPath(0x7FFFFFF0));  // no such process
}

// A child whose command line reads like a Wine program's.
class WineLikeChild {
 public:
  WineLikeChild() {
    std::string sleepPath = access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep";
    std::string arg0 = "C:\\Games\\X\\Game.exe";
    std::string arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid_, sleepPath.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // The kernel lets the parent go on before the new command line is in place.
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string s;
      if (std::getline(f, s, '\0') && s == arg0) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~WineLikeChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(LinuxOwners, WineStyleCommandLineGivesTheWindowsPath) {
  WineLikeChild child;
  ASSERT_GT(child.pid(), 0);
  auto pid = static_cast<uint32_t>(child.pid());
  auto self = static_cast<uint32_t>(getpid());
  auto p = processPath(pid);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, "c:\\games\\x\\game.exe");
  EXPECT_TRUE(ownedBy(pid, self, lowerSet({"game.exe"})));
  EXPECT_TRUE(ownedBy(pid, self, lowerSet({"x\\game.exe"})));
  EXPECT_FALSE(ownedBy(pid, self, lowerSet({"y\\game.exe"})));
  EXPECT_FALSE(ownedBy(pid, pid, lowerSet({"game.exe"})));  // never ourselves
}

}  // namespace
}  // namespace vb::capture
