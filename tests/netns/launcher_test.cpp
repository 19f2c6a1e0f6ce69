// The launcher service with real users and processes: `VornaBoost --service` runs as root on a
// socket under a test root (VB_TEST_ROOT), two users made for the test ask it — one in the group
// "vornaboost", one not — and the copy it starts for the member boosts a game through a
// vorna-exit relay.
//
//   client 10.236.1.1 ── 10.236.1.2 exit 44.236.2.1 ── 44.236.2.2 server
//
// The service runs on the client host, so the copies it starts share that host's network; the
// users' programs reach it through the socket's path, which is the same in every namespace. The
// copy is started as `--headless` (no X server needed): it prints its page's address on the
// output of the program that asked, and the test drives it through the bridge like the page.
// The game runs as the member too — a program may only look at its own user's processes.
#include "tests/netns/exit_chain.h"
#include "tests/netns/netns.h"
#include "tests/netns/page.h"
#include "tests/netns/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vb::netns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const std::string kPSK = "netns launcher psk";
const std::string kServerID = "netns-exit";
const std::string kGroup = "vornaboost";  // the group whose members may have capture rights

constexpr const char* kExit = "10.236.1.2";
constexpr const char* kExitOut = "44.236.2.1";
constexpr const char* kServer = "44.236.2.2";

// The system's PATH that every started copy gets, whatever the asking user had.
const std::string kSystemPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A field of /proc/<pid>/status ("" when missing).
std::string statusField(pid_t pid, const std::string& name) {
  for (const auto& l : lines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
    if (l.rfind(name + ":", 0) != 0) continue;
    auto v = l.substr(name.size() + 1);
    auto b = v.find_first_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b);
  }
  return "";
}

// Whether a process is there and not a zombie (the copies belong to init, which may reap late).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto st = statusField(pid, "State");
  return !st.empty() && st[0] != 'Z';
}

std::vector<std::string> environOf(pid_t pid) {
  std::vector<std::string> out;
  std::string e = readFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < e.size();) {
    auto z = e.find('\0', at);
    if (z == std::string::npos) z = e.size();
    if (z > at) out.push_back(e.substr(at, z - at));
    at = z + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The processes of `uid` running `exe`.
std::vector<pid_t> processesOf(uid_t uid, const std::string& exe) {
  std::vector<pid_t> out;
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    std::error_code ec;
    if (::stat(d.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (fs::read_symlink(d.path() / "exe", ec) != exe || ec) continue;
    const pid_t pid = std::stoi(name);
    if (alive(pid)) out.push_back(pid);
  }
  return out;
}

// A user made for this test, removed again with everything it still runs.
struct TestUser {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::string Home;
};

// Creates the test's users (and the group, when the machine has none) and removes them in its
// destructor, however the test ends. Names carry the test's pid, so a crashed run's leftovers
// never collide with the next run's.
class Users {
 public:
  Users() {
    if (!::getgrnam(kGroup.c_str())) {
      madeGroup_ = run({"groupadd", kGroup}) == 0;
    }
  }
  ~Users() {
    for (const auto& u : made_) {
      // Whatever the test started as this user ends with it (nothing else runs as it).
      for (int round = 0; round < 50; ++round) {
        bool any = false;
        for (const auto& d : fs::directory_iterator("/proc")) {
          const std::string name = d.path().filename();
          struct stat st {};
          if (name.find_first_not_of("0123456789") != std::string::npos ||
              ::stat(d.path().c_str(), &st) != 0 || st.st_uid != u.Uid)
            continue;
          const pid_t pid = std::stoi(name);
          if (alive(pid)) {
            ::kill(pid, SIGKILL);
            any = true;
          }
          ::waitpid(pid, nullptr, WNOHANG);  // ours to reap when it was orphaned
        }
        if (!any) break;
        std::this_thread::sleep_for(20ms);
      }
      if (run({"userdel", u.Name}) != 0) ADD_FAILURE() << "userdel " << u.Name;
    }
    if (madeGroup_) run({"groupdel", kGroup});
  }
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // A new user with its home at `home` (made, owned by it, closed to others).
  std::optional<TestUser> Add(const std::string& stem, const std::string& home, bool member) {
    TestUser u;
    u.Name = stem + std::to_string(::getpid());
    u.Home = home;
    std::vector<std::string> argv = {"useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin"};
    if (member) argv.insert(argv.end(), {"-G", kGroup});
    argv.push_back(u.Name);
    if (run(argv) != 0) return std::nullopt;
    const passwd* pw = ::getpwnam(u.Name.c_str());
    if (!pw) return std::nullopt;
    u.Uid = pw->pw_uid;
    u.Gid = pw->pw_gid;
    made_.push_back(u);
    fs::create_directories(home);
    if (::chown(home.c_str(), u.Uid, u.Gid) != 0) return std::nullopt;
    fs::permissions(home, fs::perms::owner_all);
    return u;
  }

  // A folder inside a user's home, owned by it and closed to others.
  static void MakeDir(const TestUser& u, const std::string& path) {
    fs::create_directories(path);
    for (fs::path p = path; p.string().size() > u.Home.size(); p = p.parent_path()) {
      (void)!::chown(p.c_str(), u.Uid, u.Gid);
      fs::permissions(p, fs::perms::owner_all);
    }
  }

 private:
  std::vector<TestUser> made_;
  bool madeGroup_ = false;
};

// The environment of a desktop session of `u`, with `extra` added.
std::vector<std::string> sessionEnv(const TestUser& u, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"HOME=" + u.Home,
                                  "USER=" + u.Name,
                                  "LOGNAME=" + u.Name,
                                  "XDG_CONFIG_HOME=" + u.Home + "/config",
                                  "XDG_RUNTIME_DIR=" + u.Home + "/run",
                                  "LANG=C.UTF-8"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// What the service answers a launch request from a process of `u` running `program`: the
// process connects as `u` and then becomes `program` (`--headless`, which runs as it is
// without VB_TEST_ROOT), so the service sees that program as its peer; the request goes out once
// it runs. The program is killed afterwards.
std::string askFrom(const TestUser& u, const std::string& program, std::vector<std::string> env,
                    const std::string& socket, const std::string& log) {
  // Everything the child needs is made before fork: it only makes system calls.
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(u.Name.c_str(), u.Gid, groups.data(), &n) < 0) return "getgrouplist";
  groups.resize(static_cast<size_t>(n));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  std::vector<std::string> argvS = {program, "--headless"};
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || out < 0) return "socket";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(u.Gid, u.Gid, u.Gid) != 0 ||
        ::setresuid(u.Uid, u.Uid, u.Uid) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0 || ::chdir("/") != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  std::string reply = "not asked";
  // The request goes out once the program runs and its environment is in place.
  const auto until = SteadyClock::now() + 10s;
  for (;;) {
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (fs::read_symlink(proc + "/exe", ec) == program && !ec && !environOf(pid).empty()) break;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid || SteadyClock::now() >= until) {
      pid = -1;
      reply = "the program did not start";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (pid > 0) {
    const std::string req = "launch\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      reply.clear();
      char buf[256];
      while (ready(fd, POLLIN, 10000)) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        reply.append(buf, static_cast<size_t>(got));
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fd);
  return reply;
}

class LauncherNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_ROOT();
    // The copies the service starts leave it for the nearest reaper: this test, so that the
    // ended ones are reaped and never hold their user.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    char tmpl[] = "/tmp/vblaunch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Users walk into the test root to reach the installed program and the socket.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/opt/vorna-zever");
    exe_ = root_ + "/opt/vorna-zever/VornaBoost";
    fs::copy_file(BinDir() + "/VornaBoost", exe_);
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    socket_ = root_ + "/run/vornaboost/launcher.sock";

    users_ = std::make_unique<Users>();
    auto m = users_->Add("vbm", dir_ + "/home-member", true);
    auto o = users_->Add("vbo", dir_ + "/home-other", false);
    ASSERT_TRUE(m && o) << "useradd failed";
    member_ = *m;
    other_ = *o;
    for (const auto* u : {&member_, &other_}) {
      Users::MakeDir(*u, u->Home + "/config/VornaBooster");
      Users::MakeDir(*u, u->Home + "/run");
      Users::MakeDir(*u, u->Home + "/run-asked");
    }

    topo_ = std::make_unique<Topology>("vbl");
    chain_.Build(*topo_, log("exit.log"));
    service_ = topo_->Spawn("client", {"env", "VB_TEST_ROOT=" + root_, exe_, "--service"},
                            log("service.log"));
    for (int i = 0; i < 500 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket_)) << readFile(log("service.log"));
    ASSERT_TRUE(chain_.Relay->Running()) << readFile(log("exit.log"));
  }

  void TearDown() override {
    page_.reset();
    for (pid_t pid : copies_) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    game_.reset();
    client_.reset();
    service_.reset();
    chain_.Relay.reset();
    chain_.Echo.reset();
    topo_.reset();
    users_.reset();  // kills whatever still runs as the test's users, then removes them
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    if (!dir_.empty() && !std::getenv("VB_KEEP_LOGS")) fs::remove_all(dir_);
  }

  std::string log(const std::string& name) const { return dir_ + "/" + name; }
  std::string journals() const {
    return "\n--- service ---\n" + readFile(log("service.log")) + "\n--- member's program ---\n" +
           readFile(log("member.log"));
  }

  void writeSettings(const TestUser& u) {
    const std::string path = u.Home + "/config/VornaBooster/settings.json";
    std::ofstream(path) << chain_.Settings(kServerID, "cs2").dump(2);
    ASSERT_EQ(::chown(path.c_str(), u.Uid, u.Gid), 0);
  }

  std::unique_ptr<Users> users_;
  TestUser member_, other_;
  std::unique_ptr<Topology> topo_;
  std::string dir_, root_, exe_, socket_;
  ExitChain chain_{"10.236.1.1", kExit, kExitOut, kServer, kPSK};
  std::unique_ptr<Process> service_, client_, game_;
  std::vector<pid_t> copies_;
  std::unique_ptr<Page> page_;
};

TEST_F(LauncherNetns, MemberGetsACopyWithCaptureRightsThatBoostsAndOutlivesTheService) {
  // Refusals first, each from a program of the user's own that has just connected.
  const std::string display = "DISPLAY=:77";
  struct Case {
    const char* name;
    const TestUser* user;
    std::string program;
    std::vector<std::string> env;
    std::string reply;
  };
  const std::string elsewhere = root_ + "/elsewhere/VornaBoost";
  fs::create_directories(root_ + "/elsewhere");
  fs::copy_file(exe_, elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::others_read |
                                 fs::perms::others_exec | fs::perms::group_read |
                                 fs::perms::group_exec);
  auto asked = [](const TestUser& u) {
    return std::vector<std::string>{"HOME=" + u.Home, "XDG_CONFIG_HOME=" + u.Home + "/config",
                                    "XDG_RUNTIME_DIR=" + u.Home + "/run-asked", "LANG=C.UTF-8"};
  };
  auto withDisplay = [&](const TestUser& u) {
    auto e = asked(u);
    e.push_back(display);
    return e;
  };
  const Case cases[] = {
      {"not in the group", &other_, exe_, withDisplay(other_), "not-admin\n"},
      {"a copy in another folder", &member_, elsewhere, withDisplay(member_), "foreign-client\n"},
      {"no display", &member_, exe_, asked(member_), "no-session\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(askFrom(*c.user, c.program, c.env, socket_, log("asked.log")), c.reply)
        << readFile(log("asked.log")) << journals();
  }
  EXPECT_TRUE(processesOf(other_.Uid, exe_).empty()) << "nothing started for the refused";
  // Each refusal but the plain "not in the group" is worth a line in the service's journal.
  const std::string svcLog = readFile(log("service.log"));
  size_t warned = 0;
  for (const auto& l : lines(svcLog)) {
    if (l.find("не удалось открыть программу") == std::string::npos) continue;
    ++warned;
    EXPECT_EQ(l.find("not-admin"), std::string::npos) << l;
  }
  EXPECT_EQ(warned, 2u) << svcLog;

  // The member starts the installed program from its session, with things in its environment
  // that must not reach a program with capture rights.
  writeSettings(member_);
  ASSERT_FALSE(HasFatalFailure());
  auto env =
      sessionEnv(member_, {display, "LD_PRELOAD=libvb-test-absent.so", "GTK_MODULES=vbtest",
                           "PATH=" + member_.Home + "/bin:/usr/bin", "VB_TEST_ROOT=" + root_});
  std::vector<std::string> argv = {"runuser", "-u", member_.Name, "--", "env", "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {exe_, "--headless"});
  client_ = topo_->Spawn("client", argv, log("member.log"));
  ASSERT_TRUE(waitExit(*client_, 15s)) << "the asking program left for its copy" << journals();
  EXPECT_EQ(client_->Stop(), 0) << journals();

  std::vector<pid_t> copies;
  for (int i = 0; i < 500 && (copies = processesOf(member_.Uid, exe_)).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  copies_ = copies;
  ASSERT_EQ(copies.size(), 1u) << journals();
  const pid_t copy = copies[0];
  const std::string uid = std::to_string(member_.Uid), gid = std::to_string(member_.Gid);
  EXPECT_EQ(statusField(copy, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(statusField(copy, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(statusField(copy, "CapEff"), "0000000000003000");
  EXPECT_EQ(statusField(copy, "CapPrm"), "0000000000003000");
  EXPECT_EQ(statusField(copy, "CapInh"), "0000000000003000");
  EXPECT_EQ(statusField(copy, "CapAmb"), "0000000000003000");
  EXPECT_EQ(statusField(copy, "CapBnd"), "0000000000003000");
  EXPECT_EQ(statusField(copy, "NoNewPrivs"), "1");
  auto expected = sessionEnv(member_, {display, kSystemPath});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(environOf(copy), expected);
  std::string cmdline = readFile("/proc/" + std::to_string(copy) + "/cmdline");
  EXPECT_EQ(cmdline, exe_ + std::string("\0--headless\0", 12));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(copy) + "/cwd", ec),
            root_ + "/opt/vorna-zever");

  // The page's address comes out where the member's program wrote.
  std::optional<PageAddress> addr;
  for (int i = 0; i < 500 && !(addr = pageAddress(readFile(log("member.log")))); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(addr) << journals();

  // The service goes; the copy stays.
  EXPECT_EQ(stopWithin(*service_, 5s), 0) << journals();
  EXPECT_FALSE(fs::exists(socket_));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(alive(copy)) << journals();

  // The copy boosts the member's game through the exit.
  page_ = std::make_unique<Page>();
  ASSERT_TRUE(page_->Open(*topo_, "client", addr->Port, addr->Token)) << journals();
  auto r = page_->Call("Start");
  ASSERT_TRUE(r) << journals();
  ASSERT_FALSE(r->contains("error")) << r->dump() << journals();
  EXPECT_EQ((*r)["result"]["status"]["state"], "active");
  EXPECT_NE(diversionLeft(*topo_, "client"), "");

  const std::string game = dir_ + "/cs2.exe";
  fs::copy_file(BinDir() + "/vorna-testsrv", game);
  fs::permissions(game, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::group_exec);
  game_ = topo_->Spawn("client",
                       {"runuser", "-u", member_.Name, "--", game, "--game", chain_.EchoAddr(),
                        "--rate", "100", "--size", "128", "--seconds", "2"},
                       log("game.out"));
  page_->ReadWhile([&] { return game_->Running(); }, 10s);
  EXPECT_EQ(stopWithin(*game_, 2s), 0);
  const std::string out = readFile(log("game.out"));
  auto [sent, recvd] = gameCounts(out);
  EXPECT_GT(sent, 100) << out;
  EXPECT_GE(recvd, sent * 95 / 100) << out;
  EXPECT_EQ(chain_.Echo->Peers(), std::set<std::string>{kExitOut}) << journals();

  auto stopped = page_->Call("Stop");
  ASSERT_TRUE(stopped) << journals();
  EXPECT_EQ((*stopped)["result"]["status"]["state"], "idle");
  EXPECT_EQ(diversionLeft(*topo_, "client"), "") << journals();
}

}  // namespace
}  // namespace vb::netns
