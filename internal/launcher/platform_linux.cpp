// The real system behind the launcher: peer credentials, /proc, the user database, and the
// start of the program as the user with the two network capabilities.
#include "internal/launcher/launcher.h"

#include "internal/core/command.h"
#include "internal/core/file.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vb::launcher {

namespace {

// The system's own PATH: the program runs helpers (iptables, resolvectl) with its capabilities,
// so a PATH of the user's choosing would run the user's programs with them.
constexpr const char* kSafePath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class Real : public Platform {
 public:
  core::Result<Peer> PeerOf(int fd) override {
    ucred c{};
    socklen_t n = sizeof c;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) {
      return core::Fail(core::ErrnoError("SO_PEERCRED", errno));
    }
    return Peer{c.pid, c.uid, c.gid};
  }

  core::Result<bool> RunsExe(const Peer& p, const std::string& exe,
                             std::vector<std::string>* env) override {
    // SECURITY: every read goes through one open /proc/<pid>: should the peer end and its pid
    // be reused, the reads fail instead of describing another process. The folder's owner must
    // be the uid the kernel recorded at connect, so a reused pid of another user never counts.
    int dfd =
        ::open(("/proc/" + std::to_string(p.Pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return core::Fail(core::ErrnoError("процесс клиента", errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{dfd};
    struct stat owner {};
    if (::fstat(dfd, &owner) != 0 || owner.st_uid != p.Uid) return false;
    // SECURITY: the link names the file the process was started from. A hard link elsewhere
    // shows its own path, a deleted or replaced file shows " (deleted)": neither equals ours.
    char buf[4096];
    ssize_t n = ::readlinkat(dfd, "exe", buf, sizeof buf - 1);
    if (n < 0 || std::string_view(buf, static_cast<size_t>(n)) != exe) return false;
    // SECURITY: and it is the very file at that path now — a program made to look like ours
    // inside the user's own mount namespace is another file.
    struct stat theirs {
    }, ours{};
    if (::fstatat(dfd, "exe", &theirs, 0) != 0 || ::stat(exe.c_str(), &ours) != 0 ||
        theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) {
      return false;
    }
    // An environment larger than the cap is not a desktop's.
    bool tooLarge = false;
    auto e = core::ReadCapped(dfd, "environ", 256 * 1024, &tooLarge);
    if (!e || tooLarge) return core::Fail(core::Error::New("окружение клиента не прочитано"));
    *env = core::SplitNul(*e);
    // The process may have exec'd something else while we read: look once more.
    n = ::readlinkat(dfd, "exe", buf, sizeof buf - 1);
    return n >= 0 && std::string_view(buf, static_cast<size_t>(n)) == exe;
  }

  core::Result<bool> MayElevate(uid_t uid, gid_t* gid, std::vector<gid_t>* groups) override {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
      return core::Fail(core::Errorf("пользователь {} не найден", uid));
    }
    *gid = pw.pw_gid;
    int n = 64;
    groups->assign(static_cast<size_t>(n), 0);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups->data(), &n) < 0) {
      groups->assign(static_cast<size_t>(n), 0);
      if (getgrouplist(pw.pw_name, pw.pw_gid, groups->data(), &n) < 0) n = 0;
    }
    groups->resize(static_cast<size_t>(std::max(n, 0)));
    if (uid == 0) return true;
    for (const auto& name : adminGroups()) {
      struct group gr {};
      struct group* g = nullptr;
      std::vector<char> gbuf(65536);
      if (getgrnam_r(name.c_str(), &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) continue;
      if (std::find(groups->begin(), groups->end(), g->gr_gid) != groups->end()) return true;
    }
    return false;
  }

  core::Error Start(const LaunchSpec& s) override {
    // Everything is prepared before fork: the child of a threaded process may only make
    // system calls.
    std::string dir = s.Exe.substr(0, s.Exe.rfind('/') + 1);
    std::vector<std::string> argvS{s.Exe};
    argvS.insert(argvS.end(), s.Args.begin(), s.Args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvS) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envS = s.Env;
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
    const uint32_t netCaps = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {{netCaps, netCaps, netCaps}, {0, 0, 0}};
    const int lastCap = [] {
      int last = CAP_LAST_CAP;
      // Newer kernels know more; ask the running one so the bounding set is emptied of all.
      int fd = ::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char b[16] = {};
        if (::read(fd, b, sizeof b - 1) > 0) last = std::atoi(b);
        ::close(fd);
      }
      return last;
    }();

    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return core::ErrnoError("/dev/null", errno);
    int e = core::SpawnDetached(argv.data(), envp.data(), [&]() -> int {
      // Copies above the standard three first, so that no dup2 below overwrites a source.
      int out = ::fcntl(s.Stdout >= 0 ? s.Stdout : devNull, F_DUPFD_CLOEXEC, 3);
      int err = ::fcntl(s.Stderr >= 0 ? s.Stderr : devNull, F_DUPFD_CLOEXEC, 3);
      if (out < 0 || err < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0) {
        return errno;
      }
      ::setsid();
      // Only the two capabilities can ever come back, whatever the program runs later.
      for (int c = 0; c <= lastCap; ++c) {
        if (c != CAP_NET_ADMIN && c != CAP_NET_RAW) ::prctl(PR_CAPBSET_DROP, c, 0, 0, 0);
      }
      if (::setgroups(s.Groups.size(), s.Groups.data()) != 0) return errno;
      if (::setresgid(s.Gid, s.Gid, s.Gid) != 0) return errno;
      if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return errno;
      if (::setresuid(s.Uid, s.Uid, s.Uid) != 0) return errno;
      if (::syscall(SYS_capset, &hdr, data) != 0) return errno;
      if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
      for (int c : {CAP_NET_ADMIN, CAP_NET_RAW}) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0) != 0) return errno;
      }
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) return errno;
      return 0;
    });
    ::close(devNull);
    if (e != 0) return core::ErrnoError(s.Exe, e);
    return {};
  }
};

}  // namespace

Platform& RealPlatform() {
  static Real r;
  return r;
}

const std::vector<std::string>& adminGroups() {
  static const std::vector<std::string> g = {"sudo", "wheel", "admin", "vornaboost"};
  return g;
}

std::vector<std::string> allowedEnv(const std::vector<std::string>& peerEnv) {
  static const std::set<std::string> names = {"DISPLAY",
                                              "WAYLAND_DISPLAY",
                                              "XDG_RUNTIME_DIR",
                                              "DBUS_SESSION_BUS_ADDRESS",
                                              "XAUTHORITY",
                                              "HOME",
                                              "USER",
                                              "LOGNAME",
                                              "LANG",
                                              "LANGUAGE",
                                              "XDG_CONFIG_HOME",
                                              "XDG_CACHE_HOME",
                                              "XDG_DATA_HOME",
                                              "XDG_STATE_HOME",
                                              "XDG_SESSION_TYPE",
                                              "XDG_CURRENT_DESKTOP",
                                              "XDG_SESSION_DESKTOP",
                                              "XDG_SESSION_ID",
                                              "XDG_SEAT",
                                              "XDG_VTNR"};
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& kv : peerEnv) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = kv.substr(0, eq);
    bool ok = names.count(name) || name.rfind("LC_", 0) == 0;
    // The first value of a name is what getenv in the program would see.
    if (ok && seen.insert(name).second) out.push_back(kv);
  }
  out.emplace_back(kSafePath);
  return out;
}

bool hasSession(const std::vector<std::string>& env) {
  auto has = [&](std::string_view name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& kv) {
      return kv.size() > name.size() + 1 && kv.compare(0, name.size(), name) == 0 &&
             kv[name.size()] == '=';
    });
  };
  return (has("DISPLAY") || has("WAYLAND_DISPLAY")) && has("XDG_RUNTIME_DIR");
}

}  // namespace vb::launcher
