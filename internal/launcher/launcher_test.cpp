/*
 * Tests the launcher from both ends of its socket and against the real system. Service runs
 * RunService on a thread with a FakePlatform, so the protocol, the time limit, the passing of
 * descriptors and the client functions are exercised over a real Unix socket while no program is
 * started. The fake records each LaunchSpec, which tests compare with the request they sent. The
 * RealPlatform tests use live processes, a socket pair and, when run as root, an actual start
 * whose user and capabilities are read back from /proc.
 */
#include "internal/core/log_capture.h"
#include "internal/launcher/launcher.h"
#include "internal/testutil/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace vb::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kExe = "/opt/vorna-zever/VornaBoost";

// By default it describes a peer that passes each check: the right program, a session and admin
// rights. A test spoils one field to reach one refusal.
class FakePlatform : public Platform {
 public:
  // Start is called on the service's connection threads, so the lock keeps two launches from
  // appending to the lists at once.
  std::mutex mu;
  Peer peer{4242, 1000, 1000};
  std::string peerExe = kExe;
  std::vector<std::string> peerEnv = {"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000",
                                      "LD_PRELOAD=/tmp/evil.so", "PATH=/home/u/bin:/usr/bin"};
  bool admin = true;
  core::Error startErr;
  std::vector<LaunchSpec> started;
  // Inode numbers are kept instead of descriptors, since the descriptor numbers mean nothing once
  // Start has returned.
  std::vector<std::pair<ino_t, ino_t>> outputs;  // the files behind Stdout and Stderr, 0 = none
  bool say = false;                              // Start writes a line to Stdout

  core::Result<Peer> PeerOf(int) override { return peer; }
  // Fills the environment even when the program differs, so the foreign-client answer has to come
  // from the result alone.
  core::Result<bool> RunsExe(const Peer&, const std::string& exe,
                             std::vector<std::string>* env) override {
    *env = peerEnv;
    return peerExe == exe;
  }
  core::Result<bool> MayElevate(uid_t, gid_t* gid, std::vector<gid_t>* groups) override {
    *gid = 1000;
    *groups = {1000, 27};
    return admin;
  }
  core::Error Start(const LaunchSpec& s) override {
    std::lock_guard lk(mu);
    // Recorded before startErr is returned, so a failed start still counts as one attempt in the
    // list.
    started.push_back(s);
    // The descriptors are borrowed for this call only: look at them now.
    auto ino = [](int fd) -> ino_t {
      struct stat st {};
      return fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    };
    outputs.emplace_back(ino(s.Stdout), ino(s.Stderr));
    if (say && s.Stdout >= 0) (void)!::write(s.Stdout, "started\n", 8);
    return startErr;
  }
};

// A service on a socket of its own, stopped and joined when the test ends.
class Service {
 public:
  // Returns after the socket's path has appeared, waiting up to 2 s, so that a test can connect
  // straight away.
  explicit Service(FakePlatform* sys, core::Duration limit = 10s) {
    cfg_.Socket = dir_ / "run/launcher.sock";
    cfg_.Exe = kExe;
    cfg_.Version = "0.6.10";
    cfg_.Log = core::Logger(sink, core::Level::Debug);
    cfg_.Sys = sys;
    cfg_.Limit = limit;
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel_ = cancel;
    // The thread uses cfg_ through this, so it must end before the members go; Stop in the
    // destructor sees to that.
    thread_ = std::jthread([this, ctx = ctx] { RunService(ctx, cfg_); });
    testutil::Eventually([&] { return fs::exists(cfg_.Socket); }, 2s);
  }
  ~Service() { Stop(); }
  // May be called twice: the second call finds nothing to join. Once it returns, the connections
  // have ended and the fake's records can be read without the lock.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& socket() const { return cfg_.Socket; }

  std::shared_ptr<core::LogCapture> sink = std::make_shared<core::LogCapture>();

 private:
  // Declared before the thread and therefore destroyed after it, so the folder outlives the
  // service that has its socket there.
  testutil::ScratchDir dir_{"vb-launcher"};
  ServerConfig cfg_;
  core::CancelFunc cancel_;
  std::jthread thread_;
};

// Connects without the client code, so a test can send malformed bytes or none. The caller owns
// the descriptor, and drain closes it.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything the service sends until it closes the connection.
std::string drain(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An error ends the loop just as a close does; there is no timeout here, so the service has to
    // close its side.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(Service, ProtocolTable) {
  struct Case {
    const char* name;
    std::string request;  // sent as is
    // Changes the fake before the service starts; null keeps the defaults.
    std::function<void(FakePlatform&)> setup;
    std::string reply;              // "" = none
    std::vector<std::string> args;  // of the started program; {"-"} = nothing started
    bool logged;
  };
  // A marker is needed because an empty list is a real expectation: the program was started with
  // no arguments.
  const std::vector<std::string> none = {"-"};
  // The size cases sit on both sides of kMaxRequest: "launch" with 249 spaces and a line feed is 6
  // + 249 + 1 = 256 bytes and is answered, while one more space makes 257 and gets no reply.
  std::vector<Case> cases = {
      {"version", "version\n", nullptr, "ok 0.6.10\n", none, false},
      {"version with spaces", "  version \r\n", nullptr, "ok 0.6.10\n", none, false},
      {"launch", "launch\n", nullptr, "ok\n", {}, false},
      {"launch autostart", "launch --autostart\n", nullptr, "ok\n", {"--autostart"}, false},
      {"launch autostart, spaces",
       "launch   --autostart  \n",
       nullptr,
       "ok\n",
       {"--autostart"},
       false},
      {"launch headless", "launch --headless\n", nullptr, "ok\n", {"--headless"}, false},
      {"launch uninstall", "launch --uninstall\n", nullptr, "bad-arg\n", none, true},
      {"launch glued", "launch--autostart\n", nullptr, "ok\n", {"--autostart"}, false},
      {"launch other", "launch --help\n", nullptr, "bad-arg\n", none, true},
      {"unknown", "hello\n", nullptr, "unknown\n", none, false},
      {"empty line", "\n", nullptr, "unknown\n", none, false},
      {"foreign", "launch\n", [](FakePlatform& p) { p.peerExe = "/tmp/VornaBoost"; },
       "foreign-client\n", none, true},
      {"no display", "launch\n",
       [](FakePlatform& p) { p.peerEnv = {"XDG_RUNTIME_DIR=/run/user/1000"}; }, "no-session\n",
       none, true},
      {"no runtime dir", "launch\n", [](FakePlatform& p) { p.peerEnv = {"WAYLAND_DISPLAY=w"}; },
       "no-session\n", none, true},
      {"not admin", "launch\n", [](FakePlatform& p) { p.admin = false; }, "not-admin\n", none,
       false},
      {"start fails",
       "launch\n",
       [](FakePlatform& p) { p.startErr = core::Error::New("нет такого файла"); },
       "запуск: нет такого файла\n",
       {},
       true},
      {"300 bytes", std::string(299, 'v') + "\n", nullptr, "", none, false},
      {"256 bytes with the line feed",
       "launch" + std::string(249, ' ') + "\n",
       nullptr,
       "ok\n",
       {},
       false},
      {"257 bytes", "launch" + std::string(250, ' ') + "\n", nullptr, "", none, false},
      {"unfinished", "version", nullptr, "", none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform sys;
    if (c.setup) c.setup(sys);
    // Each case gets a fresh service and fake, so neither launches nor log lines carry over.
    Service svc(&sys);
    int fd = dial(svc.socket());
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    ::shutdown(fd, SHUT_WR);
    // The half-close above says that no more input will come but leaves the reply readable, so the
    // unfinished request ends here without its line feed.
    EXPECT_EQ(drain(fd), c.reply);
    svc.Stop();
    if (c.args == none) {
      EXPECT_TRUE(sys.started.empty());
    } else {
      ASSERT_EQ(sys.started.size(), 1u);
      EXPECT_EQ(sys.started[0].Args, c.args);
      EXPECT_EQ(sys.started[0].Exe, kExe);
      EXPECT_EQ(sys.started[0].Uid, 1000u);
      // The groups come from MayElevate, not from the peer's own gid.
      EXPECT_EQ(sys.started[0].Groups, (std::vector<gid_t>{1000, 27}));
    }
    // Refused arguments, foreign programs, missing sessions and failed starts are logged;
    // not-admin, unknown requests and oversized lines are not.
    EXPECT_EQ(svc.sink->Has("не удалось открыть программу"), c.logged) << svc.sink->Text();
  }
}

TEST(Service, SilentClientIsClosedAfterTheLimit) {
  FakePlatform sys;
  Service svc(&sys, 200ms);
  int fd = dial(svc.socket());
  // Nothing was sent, so drain returns only because the service gave up after 200 ms.
  EXPECT_EQ(drain(fd), "") << "closed without a reply";
  // The service still answers the next client.
  auto v = ServiceVersion(svc.socket());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, "0.6.10");
}

TEST(Service, StopsWhileAClientIsSilent) {
  FakePlatform sys;
  Service svc(&sys, std::chrono::hours(1));
  int fd = dial(svc.socket());
  svc.Stop();  // would hang for the hour if the connection did not watch the stop
  // The stop closed the connection, and the client got no reply.
  EXPECT_EQ(drain(fd), "");
  EXPECT_FALSE(fs::exists(svc.socket())) << "the socket goes with the service";
}

TEST(Client, RequestAndVersion) {
  FakePlatform sys;
  Service svc(&sys);
  // An Error that converts to false means success, so this expects the launch to work.
  EXPECT_FALSE(Request("--autostart", svc.socket()));
  // The "ok" is sent after the start, so the record is already there when Request returns.
  ASSERT_EQ(sys.started.size(), 1u);
  EXPECT_EQ(sys.started[0].Args, std::vector<std::string>{"--autostart"});

  auto bad = Request("--uninstall", svc.socket());
  ASSERT_TRUE(bad);
  // This is the client's own text, not the service's "bad-arg": the argument was refused before a
  // connection was made.
  EXPECT_EQ(bad.text(), "аргумент \"--uninstall\" не разрешён");
  EXPECT_EQ(sys.started.size(), 1u);

  sys.admin = false;
  auto refused = Request("", svc.socket());
  ASSERT_TRUE(refused);
  // A refusal from the service becomes the error text word for word.
  EXPECT_EQ(refused.text(), "not-admin");

  svc.Stop();
  auto gone = Request("", svc.socket());
  ASSERT_TRUE(gone) << "no service: fails on connecting";
  EXPECT_FALSE(ServiceVersion(svc.socket()));
}

// Gives 0 for a descriptor that cannot be examined, the same value the fake records for none.
ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Makes three launches, with our own output, with pipes and with nothing, then compares the files
// the fake saw. Afterwards the pipes show whether the service still holds a descriptor.
TEST(Service, TheCopyWritesWhereTheAskingProgramDoes) {
  FakePlatform sys;
  Service svc(&sys);
  // Request passes our own standard output and error.
  ASSERT_FALSE(Request("", svc.socket()));
  // Descriptors passed by hand: a pipe for output shows what the copy writes; a third one is
  // more than a request may pass and is dropped.
  int out[2], err[2], extra[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  const int three[] = {out[1], err[1], extra[1]};
  // Set after the first launch, whose output is the test's own, so the line goes only into the
  // pipe.
  sys.say = true;
  auto r = call(svc.socket(), "launch --headless", 5s, three);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "ok");
  // Without descriptors the copy writes nowhere.
  r = call(svc.socket(), "launch", 5s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "ok");
  // A version request's descriptors are closed unused.
  const int two[] = {extra[1], extra[1]};
  // The same descriptor is sent twice; the read of extra at the end would block if the service had
  // kept either copy.
  EXPECT_TRUE(call(svc.socket(), "version", 5s, two));
  svc.Stop();
  // Our own write ends must be closed before the reads below, or the reads that expect end of file
  // would wait forever.
  for (int fd : {out[1], err[1], extra[1]}) ::close(fd);

  // The version request starts nothing and so adds no entry.
  ASSERT_EQ(sys.outputs.size(), 3u);
  EXPECT_EQ(sys.outputs[0], std::make_pair(inodeOf(1), inodeOf(2)));
  // Both ends of a pipe share one inode, so the read ends kept here identify the write ends that
  // were passed.
  EXPECT_EQ(sys.outputs[1], std::make_pair(inodeOf(out[0]), inodeOf(err[0])));
  EXPECT_EQ(sys.outputs[2], std::make_pair(ino_t{0}, ino_t{0}));
  char buf[64];
  // "started" and its line feed make 8 bytes.
  EXPECT_EQ(::read(out[0], buf, sizeof buf), 8) << "what the copy wrote";
  // Every write end is closed: the service kept none of the passed descriptors.
  EXPECT_EQ(::read(out[0], buf, sizeof buf), 0);
  EXPECT_EQ(::read(err[0], buf, sizeof buf), 0);
  EXPECT_EQ(::read(extra[0], buf, sizeof buf), 0);
  for (int fd : {out[0], err[0], extra[0]}) ::close(fd);
}

TEST(Client, NoAnswerWithinTheLimit) {
  // A listener that never answers stands in for a hung service.
  testutil::ScratchDir dir("vb-launcher");
  std::string path = dir / "s";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into this queue without an accept, so the call connects and
  // sends, and runs out of time only while waiting for the reply.
  ASSERT_EQ(::listen(l, 4), 0);
  auto r = call(path, "version", 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "служба не ответила");
  ::close(l);
}

TEST(Environment, OnlyTheAllowList) {
  // Covers a repeated name, names that load code, the user's own PATH and two entries that are not
  // NAME=value.
  auto env = allowedEnv(
      {"DISPLAY=:1", "DISPLAY=:9", "LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp",
       "GTK_MODULES=evil", "GIO_EXTRA_MODULES=/tmp", "PATH=/tmp/evil:/usr/bin", "HOME=/home/u",
       "LC_ALL=ru_RU.UTF-8", "LANG=ru_RU.UTF-8", "XDG_RUNTIME_DIR=/run/user/1000",
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XAUTHORITY=/home/u/.Xauthority",
       "WEBKIT_INSPECTOR_SERVER=1", "PYTHONPATH=/tmp", "=odd", "noequals"});
  // Kept entries stay in their input order and the first DISPLAY wins, :1 over :9. PATH comes last
  // with the system's value, whatever the peer had.
  EXPECT_EQ(env, (std::vector<std::string>{
                     "DISPLAY=:1", "HOME=/home/u", "LC_ALL=ru_RU.UTF-8", "LANG=ru_RU.UTF-8",
                     "XDG_RUNTIME_DIR=/run/user/1000",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                     "XAUTHORITY=/home/u/.Xauthority",
                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
}

TEST(Environment, Session) {
  struct {
    std::vector<std::string> env;
    // A session needs a display and a runtime folder together. An empty DISPLAY does not count,
    // and DISPLAYX shows that the whole name is compared.
    bool ok;
  } cases[] = {
      {{"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1"}, true},
      {{"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1"}, true},
      {{"DISPLAY=:0"}, false},
      {{"XDG_RUNTIME_DIR=/run/user/1"}, false},
      {{"DISPLAY=", "XDG_RUNTIME_DIR=/run/user/1"}, false},
      {{"DISPLAYX=:0", "XDG_RUNTIME_DIR=/run/user/1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasSession(c.env), c.ok) << c.env[0];
}

// A program started from `path` that waits until killed.
struct Proc {
  pid_t pid = -1;
  explicit Proc(const std::string& path) {
    pid = ::fork();
    if (pid == 0) {
      // The programs started here are copies of or links to sleep, so 30 is its time in seconds.
      const char* argv[] = {path.c_str(), "30", nullptr};
      ::execv(path.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // Wait until the exec has happened, so /proc shows the program, not our fork.
    const auto self = fs::read_symlink("/proc/self/exe");
    // Tries for about 2 s, 200 times 10 ms, and then goes on even if the program has not shown up.
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      // A link that cannot be read sets ec instead of throwing, and counts as not ready yet.
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      // The new program's environment is set up a little after its exe link changes.
      std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
      if (!ec && exe != self && env.peek() != std::ifstream::traits_type::eof()) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waiting after the kill reaps the child, so no zombie is left behind.
  ~Proc() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(RealPlatform, PeerProgramChecks) {
  testutil::ScratchDir dir("vb-launcher");
  const std::string ours = dir / "sleep";
  // A private copy gives the test a program whose path and file it can link, delete and replace.
  fs::copy_file("/bin/sleep", ours);
  ::chmod(ours.c_str(), 0755);
  Platform& sys = RealPlatform();
  const uid_t me = ::getuid();
  std::vector<std::string> env;

  {
    Proc p(ours);
    auto r = sys.RunsExe({p.pid, me, ::getgid()}, ours, &env);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << "the program itself";
    EXPECT_FALSE(env.empty());
    auto other = sys.RunsExe({p.pid, me + 1, ::getgid()}, ours, &env);
    // An error and a false answer both refuse the peer, so either is accepted, here and in the
    // checks below.
    EXPECT_TRUE(!other || !*other) << "a pid whose owner is not the peer's uid";
  }
  {
    // A hard link is the same file under another name: its path gives it away.
    const std::string link = dir / "link/VornaBoost";
    fs::create_directories(dir / "link");
    ASSERT_EQ(::link(ours.c_str(), link.c_str()), 0);
    Proc p(link);
    auto r = sys.RunsExe({p.pid, me, ::getgid()}, ours, &env);
    EXPECT_TRUE(!r || !*r) << "hard link";
  }
  {
    // A copy started and then deleted, with our program put back at the same path.
    const std::string copy = dir / "copy";
    fs::copy_file("/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    Proc p(copy);
    ::unlink(copy.c_str());
    // The running process still holds the deleted file, so the new one at this path is a different
    // inode although the name and the contents match.
    fs::copy_file(ours, copy);
    auto r = sys.RunsExe({p.pid, me, ::getgid()}, copy, &env);
    EXPECT_TRUE(!r || !*r) << "deleted file";
  }
  {
    // The test binary itself has the right owner but runs from another path.
    auto r = sys.RunsExe({::getpid(), me, ::getgid()}, ours, &env);
    EXPECT_TRUE(!r || !*r) << "another program";
  }
}

TEST(RealPlatform, PeerOfIsTheConnectingProcess) {
  int sv[2];
  // This process made both ends of the pair, so the kernel reports it as the peer of either one.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto p = RealPlatform().PeerOf(sv[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Pid, ::getpid());
  EXPECT_EQ(p->Uid, ::getuid());
  ::close(sv[0]);
  ::close(sv[1]);
}

// Finds one value in the text of /proc/<pid>/status: "CapEff:\t0000000000003000" gives
// "0000000000003000" for CapEff, and a missing name gives "".
std::string field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  }
  return "";
}

// Starts a shell as uid 65534 that writes its status, environment and folder to a file, then uses
// its standard streams. The streams are read from pipes, the rest from the file.
TEST(RealPlatform, StartDropsToTheUserWithOnlyTheNetworkCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  testutil::ScratchDir dir("vb-launcher");
  ::chmod(dir.Path().c_str(), 0777);
  // The shell creates this as uid 65534, which is why the folder was opened to everyone.
  const std::string out = dir / "status";
  LaunchSpec s;
  s.Exe = "/bin/sh";
  // Written under a temporary name and then renamed, so once the file exists under its final name
  // it is complete.
  s.Args = {"-c", "cat /proc/self/status > " + out + ".tmp; env >> " + out + ".tmp; pwd >> " + out +
                      ".tmp; mv " + out + ".tmp " + out};
  s.Uid = 65534;
  s.Gid = 65534;
  s.Groups = {65534};
  s.Env = allowedEnv({"DISPLAY=:5", "LD_PRELOAD=/tmp/evil.so", "PATH=/tmp"});
  // The read finds end of input at once and leaves x empty, which shows up as "in=" on standard
  // error.
  s.Args[1] += "; echo out; read x; echo \"in=$x\" >&2";
  int sout[2], serr[2];
  ASSERT_EQ(::pipe2(sout, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(serr, O_CLOEXEC), 0);
  s.Stdout = sout[1];
  s.Stderr = serr[1];
  ASSERT_FALSE(RealPlatform().Start(s));
  ::close(sout[1]);
  ::close(serr[1]);
  // Our copies of the write ends are closed by now, so each read loop ends when the shell and its
  // children have closed theirs.
  std::string said[2];
  for (int i : {0, 1}) {
    char b[64];
    ssize_t n;
    while ((n = ::read(i == 0 ? sout[0] : serr[0], b, sizeof b)) > 0) {
      said[i].append(b, static_cast<size_t>(n));
    }
  }
  ::close(sout[0]);
  ::close(serr[0]);
  EXPECT_EQ(said[0], "out\n");
  EXPECT_EQ(said[1], "in=\n") << "standard input is empty";
  testutil::Eventually([&] { return fs::exists(out); }, 3s);
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string st = ss.str();
  ASSERT_FALSE(st.empty());
  // cat inherits the ambient set through exec: exactly CAP_NET_ADMIN and CAP_NET_RAW.
  EXPECT_EQ(field(st, "CapEff"), "0000000000003000");
  // Bits 12 and 13 give 0x1000 + 0x2000 = 0x3000.
  EXPECT_EQ(field(st, "CapPrm"), "0000000000003000");
  EXPECT_EQ(field(st, "CapAmb"), "0000000000003000");
  // The bounding set is cut down as well, so a later exec cannot gain a capability outside these
  // two.
  EXPECT_EQ(field(st, "CapBnd"), "0000000000003000");
  EXPECT_EQ(field(st, "NoNewPrivs"), "1");
  // The four numbers are the real, effective, saved and filesystem ids; one left at 0 would keep a
  // trace of root.
  EXPECT_EQ(field(st, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(field(st, "Gid"), "65534\t65534\t65534\t65534");
  // The leading line feed ties the match to the start of a line, so a longer name ending in
  // DISPLAY does not count.
  EXPECT_NE(st.find("\nDISPLAY=:5\n"), std::string::npos);
  EXPECT_EQ(st.find("LD_PRELOAD"), std::string::npos);
  EXPECT_NE(st.find("\nPATH=/usr/local/sbin:"), std::string::npos);
  // Where /bin is a link to /usr/bin, the shell prints the resolved folder, so the expected path
  // is resolved too.
  EXPECT_NE(st.find("\n" + fs::canonical("/bin").string() + "\n"), std::string::npos)
      << "runs in the program's folder";
}

}  // namespace
}  // namespace vb::launcher
