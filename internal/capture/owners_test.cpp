// Matching process paths against name sets, the owner index, sock_diag answers, and the Linux
// socket tables and process paths on this very process and a child started with a Windows-style
// command line (as Wine shows its programs).
#include "internal/capture/owners.h"

#include "internal/core/text.h"

#include "internal/capture/testing.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

// The index over a machine in memory: what it finds, what it forgets, and what it reads.
TEST(OwnerIndex, FindsSelectedSocketsAndReadsOnlyWhatItMust) {
  testing::FakeSockets m;
  NameSet games = lowerSet({"game.exe"});
  for (uint32_t pid = 2000; pid < 2100; ++pid) {  // a desktop's other programs
    m.Start(pid, "/usr/bin/other");
    m.Bind(Proto::UDP, static_cast<uint16_t>(pid), pid);
  }
  m.Start(1000, "c:\\games\\game.exe");
  m.Bind(Proto::UDP, 5000, 1000);
  ownerIndex idx(m, 3000, {});

  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games), true);
  EXPECT_EQ(idx.Selected(Proto::UDP, 2001, games), false);
  EXPECT_EQ(idx.Selected(Proto::UDP, 7777, games), false);  // no socket at all
  // Another program's new socket costs one read of the game's descriptors, never of the
  // other programs'.
  uint64_t walks = idx.Walks();
  m.Bind(Proto::UDP, 2002, 2002);
  EXPECT_EQ(idx.Selected(Proto::UDP, 2002, games), false);
  EXPECT_EQ(idx.Walks(), walks + 1);
  // A known socket of the game is answered without reading anything.
  walks = idx.Walks();
  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games), true);
  EXPECT_EQ(idx.Walks(), walks);

  // The process list is read again only when a process has been created since.
  int lists = m.ListReads();
  m.Bind(Proto::UDP, 2003, 2003);
  EXPECT_EQ(idx.Selected(Proto::UDP, 2003, games), false);
  EXPECT_EQ(m.ListReads(), lists);

  // A process met just before it ran its program (a launcher's fork, then exec) is read again,
  // without a new listing of every process while none has been created.
  {
    ownerIndex young(m, 3000);
    m.Start(1500, "/usr/bin/timeout");
    m.Bind(Proto::UDP, 1500, 1500);
    EXPECT_EQ(young.Selected(Proto::UDP, 1500, games), false);
    int listed = m.ListReads();
    m.Bind(Proto::UDP, 2004, 2004);
    EXPECT_EQ(young.Selected(Proto::UDP, 2004, games), false);
    m.Rename(1500, "c:\\games\\game.exe");
    EXPECT_EQ(young.Selected(Proto::UDP, 1500, games), true);
    EXPECT_EQ(m.ListReads(), listed);
    m.Exit(1500);
  }

  // A game process started after the index was built is found on its first socket.
  m.Start(1001, "c:\\games\\game.exe");
  m.Bind(Proto::UDP, 5001, 1001);
  EXPECT_EQ(idx.Selected(Proto::UDP, 5001, games), true);

  // A closed socket is forgotten: its port, taken by another program, is not the game's.
  m.Close(Proto::UDP, 5000);
  m.Bind(Proto::UDP, 5000, 2003);
  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games), false);

  // A pid used again: the game's pid now names another program, and the other way round.
  m.Start(1001, "/usr/bin/other");
  m.Bind(Proto::UDP, 5001, 1001);
  EXPECT_EQ(idx.Selected(Proto::UDP, 5001, games), false);
  m.Start(2050, "c:\\games\\game.exe");
  m.Bind(Proto::UDP, 2050, 2050);
  EXPECT_EQ(idx.Selected(Proto::UDP, 2050, games), true);

  // The name set is the caller's: the same socket answers for the list it is asked with.
  EXPECT_EQ(idx.Selected(Proto::UDP, 2001, lowerSet({"other"})), true);
  EXPECT_EQ(idx.Selected(Proto::UDP, 2050, lowerSet({"other"})), false);

  // Never ourselves, never the system; a socket table that cannot be read is an error.
  m.Start(3000, "c:\\games\\game.exe");
  m.Bind(Proto::UDP, 3000, 3000);
  m.Start(4, "c:\\games\\game.exe");
  m.Bind(Proto::UDP, 4, 4);
  EXPECT_EQ(idx.Selected(Proto::UDP, 3000, games), false);
  EXPECT_EQ(idx.Selected(Proto::UDP, 4, games), false);
  m.Fail(core::Error::New("нет таблицы"));
  auto r = idx.Selected(Proto::UDP, 2050, games);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нет таблицы");
}

TEST(OwnerIndex, ABoundedLookUpSaysWhenItDidNotReadAFreshList) {
  testing::FakeSockets m;
  m.Start(2000, "/usr/bin/other");
  m.Bind(Proto::UDP, 2000, 2000);
  ownerIndex idx(m, 3000, {});
  NameSet games = lowerSet({"game.exe"});
  auto bounded = ownerIndex::Listing::Bounded;
  EXPECT_EQ(idx.Selected(Proto::UDP, 2000, games, {}, bounded), false);  // lists: first time
  EXPECT_FALSE(idx.Unsure());
  // A game started right after: within the gap the list is not read again.
  m.Start(1000, "c:\\games\\game.exe");
  m.Bind(Proto::UDP, 5000, 1000);
  int lists = m.ListReads();
  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games, {}, bounded), false);
  EXPECT_TRUE(idx.Unsure());
  EXPECT_EQ(m.ListReads(), lists);
  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games), true);  // Listing::Always
  EXPECT_FALSE(idx.Unsure());
}

TEST(OwnerIndex, AWineLoaderIsReadAgainUntilItShowsItsProgram) {
  testing::FakeSockets m;
  m.Start(1000, "/usr/bin/wine64-preloader");
  m.Bind(Proto::UDP, 5000, 1000);
  ownerIndex idx(m, 3000, {});
  NameSet games = lowerSet({"game.exe"});
  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games), false);
  // Same process, same start: the loader has now put the program's path in place.
  m.Rename(1000, "c:\\games\\game.exe");
  EXPECT_EQ(idx.Selected(Proto::UDP, 5000, games), true);
}

// Netlink messages as the kernel writes them: a row, the end of a dump, errors, damage.
TEST(SockDiag, ParsesAnswersAndRejectsBrokenOnes) {
  auto msg = [](uint16_t type, std::vector<uint8_t> body) {
    std::vector<uint8_t> b(NLMSG_LENGTH(body.size()));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(b.size());
    h.nlmsg_type = type;
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + NLMSG_HDRLEN, body.data(), body.size());
    b.resize(NLMSG_ALIGN(b.size()));
    return b;
  };
  auto row = [&](uint16_t port, uint32_t inode, uint8_t state) {
    inet_diag_msg m{};
    m.idiag_family = AF_INET;
    m.idiag_state = state;
    m.id.idiag_sport = htons(port);
    m.idiag_inode = inode;
    std::vector<uint8_t> body(sizeof m);
    std::memcpy(body.data(), &m, sizeof m);
    return msg(SOCK_DIAG_BY_FAMILY, body);
  };
  auto err = [&](int e) {
    nlmsgerr m{};
    m.error = -e;
    std::vector<uint8_t> body(sizeof m);
    std::memcpy(body.data(), &m, sizeof m);
    return msg(NLMSG_ERROR, body);
  };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto done = msg(NLMSG_DONE, {0, 0, 0, 0});
  struct C {
    const char* name;
    std::vector<uint8_t> in;
    bool ok, end;
    std::vector<uint64_t> inodes;
    std::string err;
  };
  auto broken = row(5000, 7, 1);
  broken.resize(broken.size() - 8);
  auto shortRow = msg(SOCK_DIAG_BY_FAMILY, {1, 2, 3});
  std::vector<C> cases = {
      {"rows then the end",
       cat({row(5000, 42, 7), row(5001, 43, 1), done}),
       true,
       true,
       {42, 43},
       ""},
      {"rows, more to come", cat({row(5000, 42, 7)}), true, false, {42}, ""},
      {"the end alone", done, true, true, {}, ""},
      {"a kernel error", err(EINVAL), false, false, {}, "sock_diag: Invalid argument"},
      {"an acknowledgement", err(0), true, true, {}, ""},
      {"a message longer than the read", broken, false, false, {}, "sock_diag: битый ответ"},
      {"a row too short", shortRow, false, false, {}, "sock_diag: битый ответ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiagRow> rows;
    auto r = parseDiag(c.in, rows);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    EXPECT_EQ(*r, c.end);
    std::vector<uint64_t> inodes;
    for (const auto& x : rows) inodes.push_back(x.inode);
    EXPECT_EQ(inodes, c.inodes);
  }
  std::vector<DiagRow> rows;
  ASSERT_TRUE(parseDiag(row(27015, 9, 10), rows));
  EXPECT_EQ(rows[0].port, 27015);
  EXPECT_EQ(rows[0].state, 10);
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

// The real socket tables and /proc: this test program holds the sockets and is the
// "selected" program (the index is told another pid is ours).
TEST(LinuxOwners, OurSocketsAreFoundAndAListenerOwnsNothing) {
  auto self = processPath(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self) << self.error().text();
  NameSet us = lowerSet({self->substr(self->find_last_of("/\\") + 1)});
  ownerIndex idx(SystemSockets(), 1);

  int udp = boundSocket(SOCK_DGRAM);
  EXPECT_EQ(idx.Selected(Proto::UDP, localPort(udp), us), true);
  EXPECT_EQ(idx.Selected(Proto::UDP, localPort(udp), lowerSet({"another.exe"})), false);
  // By the addresses of a datagram it sends: the kernel's own look-up.
  EXPECT_EQ(idx.Selected(Proto::UDP, localPort(udp), us, {{127, 0, 0, 1}, {44, 1, 2, 3}, 27015}),
            true);

  int ln = boundSocket(SOCK_STREAM);
  ASSERT_EQ(listen(ln, 4), 0);
  uint16_t lport = localPort(ln);
  int cl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(lport);
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto inodes = SystemSockets().PortSockets(Proto::TCP, lport, {});
  ASSERT_TRUE(inodes) << inodes.error().text();
  EXPECT_TRUE(inodes->empty());  // the listener, and the connection not yet accepted
  EXPECT_EQ(idx.Selected(Proto::TCP, localPort(cl), us), true);
  // The connection's own look-up: found at once; a connection that does not exist, or that
  // would only reach the listener, has no owner.
  Peers conn{{127, 0, 0, 1}, {127, 0, 0, 1}, lport};
  EXPECT_EQ(idx.Selected(Proto::TCP, localPort(cl), us, conn), true);
  EXPECT_EQ(idx.Selected(Proto::TCP, localPort(cl), us, {{127, 0, 0, 1}, {127, 0, 0, 1}, 9}),
            false);
  EXPECT_EQ(idx.Selected(Proto::TCP, lport, us, {{127, 0, 0, 1}, {127, 0, 0, 1}, 9}), false);
  uint16_t udpPort = localPort(udp);
  close(udp);
  EXPECT_EQ(idx.Selected(Proto::UDP, udpPort, us), false);  // closed: nobody's
  EXPECT_EQ(idx.Selected(Proto::UDP, udpPort, us, {{127, 0, 0, 1}, {44, 1, 2, 3}, 27015}), false);
  close(cl);
  close(ln);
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
