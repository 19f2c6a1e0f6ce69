#include "internal/procs/procs.h"

#include "internal/core/command.h"
#include "internal/core/file.h"
#include "internal/core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace vb::procs {

namespace {

// Programs that are part of the system on the computers our users run games on; never offered
// as a game or application of the user's own.
const NameSet& systemProcesses() {
  static const NameSet s = {"[system process]",
                            "system",
                            "registry",
                            "smss.exe",
                            "csrss.exe",
                            "wininit.exe",
                            "winlogon.exe",
                            "services.exe",
                            "lsass.exe",
                            "svchost.exe",
                            "fontdrvhost.exe",
                            "dwm.exe",
                            "explorer.exe",
                            "sihost.exe",
                            "taskhostw.exe",
                            "runtimebroker.exe",
                            "searchhost.exe",
                            "startmenuexperiencehost.exe",
                            "ctfmon.exe",
                            "conhost.exe",
                            "dllhost.exe",
                            "msedgewebview2.exe",
                            "textinputhost.exe",
                            "shellexperiencehost.exe",
                            "securityhealthservice.exe",
                            "msmpeng.exe",
                            "nissrv.exe",
                            "spoolsv.exe",
                            "wudfhost.exe",
                            "audiodg.exe",
                            "lsaiso.exe",
                            "memory compression",
                            "applicationframehost.exe",
                            "systemsettings.exe",
                            "smartscreen.exe",
                            "wmiprvse.exe",
                            "searchindexer.exe",
                            "unsecapp.exe",
                            "powershell.exe",
                            "pwsh.exe",
                            "cmd.exe",
                            "openconsole.exe",
                            "windowsterminal.exe",
                            "crashpad_handler.exe",
                            "backgroundtaskhost.exe"};
  return s;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::vector<int32_t> listPids() {
  std::vector<int32_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    const char* n = e->d_name;
    if (!*n || !std::all_of(n, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    out.push_back(static_cast<int32_t>(std::strtol(n, nullptr, 10)));
  }
  closedir(d);
  return out;
}

// /proc files report size 0, so they are read until their end; the cap keeps a hostile command
// line from costing memory.
std::optional<std::string> readSmall(const std::string& path, size_t cap = 64 * 1024) {
  return core::ReadCapped(AT_FDCWD, path.c_str(), cap);
}

std::string argv0(int32_t pid) {
  auto c = readSmall("/proc/" + std::to_string(pid) + "/cmdline");
  if (!c) return {};
  return c->substr(0, c->find('\0'));
}

// A command line's arguments: an empty argument inside is kept, the empty ones at the end are
// dropped — a program that rewrites its command line in place (Wine does, to show the Windows
// program's) leaves NULs behind it.
std::vector<std::string> splitArgs(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    auto n = v.find('\0');
    out.emplace_back(v.substr(0, n));
    if (n == std::string_view::npos) break;
    v.remove_prefix(n + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The environment block of a process, as NUL-separated entries.
std::vector<std::string> environOf(int32_t pid) {
  auto e = readSmall("/proc/" + std::to_string(pid) + "/environ", 256 * 1024);
  if (!e) return {};
  return core::SplitNul(*e);
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (endsWith(p, kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

std::optional<uid_t> uidOf(int32_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

bool hasDisplay(const std::vector<std::string>& env) {
  return std::any_of(env.begin(), env.end(), [](const std::string& s) {
    return s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0;
  });
}

struct Desktop {
  uid_t uid = 0;
  std::vector<std::string> env;
};

// The user who owns the desktop and a copy of their session environment.
core::Result<Desktop> findDesktop() {
  Desktop d;
  std::vector<std::string> own;
  for (char** e = environ; e && *e; ++e) own.emplace_back(*e);
  if (::geteuid() != 0) {
    d.uid = ::getuid();
    d.env = std::move(own);
    return d;
  }
  std::optional<uid_t> want = InvokingUID();
  for (int32_t pid : listPids()) {
    auto u = uidOf(pid);
    if (!u || *u == 0 || (want && *u != *want)) continue;
    auto env = environOf(pid);
    if (!hasDisplay(env)) continue;
    d.uid = *u;
    d.env = std::move(env);
    return d;
  }
  if (want) {
    d.uid = *want;
    d.env = std::move(own);
    return d;
  }
  return core::Fail(core::Error::New("не найден рабочий стол пользователя"));
}

}  // namespace

std::string_view baseName(std::string_view path) {
  auto i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

core::Result<std::string> imagePath(int32_t pid) {
  std::string a0 = argv0(pid);
  if (endsWith(core::ToLower(a0), ".exe")) return a0;
  auto p = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (!p) return core::Fail(core::ErrnoError("путь процесса", errno));
  return *p;
}

core::Result<LaunchRecord> launchOf(int32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto cmd = readSmall(dir + "/cmdline");
  if (!cmd || cmd->empty()) return core::Fail(core::Error::New("командная строка не читается"));
  LaunchRecord r;
  r.Argv = splitArgs(*cmd);
  if (r.Argv.empty()) return core::Fail(core::Error::New("командная строка не читается"));
  r.Exe = readLink(dir + "/exe").value_or("");
  r.Dir = readLink(dir + "/cwd").value_or("");
  r.Env = environOf(pid);
  r.UID = uidOf(pid).value_or(0);
  return r;
}

bool Match(std::string_view lowerPath, const NameSet& set) {
  if (set.count(std::string(baseName(lowerPath)))) return true;
  std::string p(lowerPath);
  std::replace(p.begin(), p.end(), '/', '\\');
  for (const auto& e : set) {
    if (e.find('\\') == std::string::npos) continue;
    if (endsWith(p, "\\" + e)) return true;
  }
  return false;
}

core::Result<NameSet> Running() {
  DIR* d = opendir("/proc");
  if (!d) return core::Fail(core::ErrnoError("список процессов", errno));
  closedir(d);
  NameSet out;
  for (int32_t pid : listPids()) {
    auto p = imagePath(pid);
    std::string path = p ? *p : argv0(pid);  // other users' programs: their command line
    if (path.empty()) continue;              // kernel threads
    out.insert(core::ToLower(baseName(path)));
  }
  return out;
}

core::Result<std::vector<std::string>> Candidates(const std::vector<std::string>& exclude) {
  auto running = Running();
  if (!running) return core::Fail(running.error());
  NameSet skip;
  for (const auto& e : exclude) skip.insert(core::ToLower(e));
  std::vector<std::string> out;
  for (const auto& n : *running) {
    if (systemProcesses().count(n) || skip.count(n) || !endsWith(n, ".exe")) continue;
    out.push_back(n);
  }
  return out;  // a std::set walks in ascending byte order already
}

core::Result<std::vector<Proc>> Find(const std::vector<std::string>& names) {
  DIR* d = opendir("/proc");
  if (!d) return core::Fail(core::ErrnoError("список процессов", errno));
  closedir(d);
  NameSet set;
  for (const auto& n : names) set.insert(core::ToLower(n));
  std::vector<Proc> out;
  for (int32_t pid : listPids()) {
    auto p = imagePath(pid);
    if (!p) continue;
    std::string lp = core::ToLower(*p);
    std::string name(baseName(lp));
    bool candidate = set.count(name) > 0;
    for (auto it = set.begin(); !candidate && it != set.end(); ++it) {
      candidate = endsWith(*it, "\\" + name);
    }
    if (!candidate || !Match(lp, set)) continue;
    // Read now: once the process is closed, nothing tells how to start it again.
    auto how = launchOf(pid);
    out.push_back({pid, *p, how ? *how : LaunchRecord{}});
  }
  return out;
}

int alive(std::set<int32_t>& pids) {
  int n = 0;
  for (auto it = pids.begin(); it != pids.end();) {
    auto st = readSmall("/proc/" + std::to_string(*it) + "/stat", 1024);
    // The state letter follows the last ')' (the command name may hold one itself).
    char state = 0;
    if (st) {
      auto r = st->rfind(')');
      if (r != std::string::npos && r + 2 < st->size()) state = (*st)[r + 2];
    }
    if (!st || state == 'Z' || state == 'X' || state == 0) {
      it = pids.erase(it);
    } else {
      ++n;
      ++it;
    }
  }
  return n;
}

void Close(const std::vector<Proc>& ps, core::Duration limit) {
  using namespace std::chrono;
  std::set<int32_t> pids;
  for (const auto& p : ps) {
    if (p.PID > 0) pids.insert(p.PID);
  }
  for (int32_t pid : pids) ::kill(pid, SIGTERM);
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline && alive(pids) > 0) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  for (int32_t pid : pids) {
    if (::kill(pid, SIGKILL) != 0) continue;
    std::set<int32_t> one{pid};
    const auto until = steady_clock::now() + seconds(3);
    while (steady_clock::now() < until && alive(one) > 0) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
}

namespace {

// Starts `exe` as `uid` (when we are root and it is not) in a new session, detached, without
// our capabilities, and reports whether exec succeeded.
core::Error spawnAs(uid_t uid, const std::string& exe, std::vector<std::string> argvS,
                    std::vector<std::string> env, const std::string& dir) {
  if (exe.find('\0') != std::string::npos) return core::Error::New("запуск: путь содержит NUL");
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed, and NSS lookups are not among them.
  const bool switchUser = ::geteuid() == 0 && uid != 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (switchUser) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
      return core::Errorf("токен: {}", core::Error::New("пользователь рабочего стола не найден"));
    }
    gid = pw.pw_gid;
    int n = 64;
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      getgrouplist(pw.pw_name, gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
  }
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int e = core::SpawnDetached(argv.data(), envp.data(), [&]() -> int {
    ::setsid();
    if (switchUser) {
      if (::setgroups(groups.size(), groups.data()) != 0) return errno;
      if (::setgid(gid) != 0) return errno;
      if (::setuid(uid) != 0) return errno;
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) return errno;
    // Our capture rights sit in the ambient set, which exec passes on: an application reopened
    // for the user must not get them.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return 0;
  });
  if (e != 0) return core::ErrnoError("запуск", e);
  return {};
}

std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Variables Wine's loader sets for its own second start (the preloader); a fresh start through
// the loader must make them itself.
bool wineLoaderOwn(std::string_view entry) {
  return entry.rfind("WINELOADERNOEXEC=", 0) == 0 || entry.rfind("WINEPRELOADRESERVE=", 0) == 0;
}

}  // namespace

core::Error StartAsUser(const std::string& exe, const std::vector<std::string>& args) {
  if (exe.find('\0') != std::string::npos) return core::Error::New("запуск: путь содержит NUL");
  auto desk = findDesktop();
  if (!desk) return desk.error();
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnAs(desk->uid, exe, std::move(argv), std::move(desk->env), folderOf(exe));
}

core::Result<Command> reopenCommand(const Proc& p, const std::vector<std::string>& extra) {
  const LaunchRecord& l = p.Launch;
  if (l.Argv.empty() || l.Exe.empty()) {
    return core::Fail(core::Error::New("запуск: неизвестно, как программа была запущена"));
  }
  Command c;
  c.Dir = l.Dir.empty() ? folderOf(l.Exe) : l.Dir;
  for (const auto& e : l.Env) {
    if (!wineLoaderOwn(e)) c.Env.push_back(e);
  }
  // A Wine program shows its Windows path as its command line while its executable is Wine's
  // loader (often the preloader, which cannot be started by itself): Wine is started again with
  // the Windows path and the arguments, and finds the program in its prefix.
  const bool wine = !l.Argv.front().empty() && p.Path == l.Argv.front() &&
                    endsWith(core::ToLower(p.Path), ".exe") && p.Path != l.Exe;
  if (wine) {
    std::string loader = l.Exe;
    constexpr std::string_view kPreloader = "-preloader";
    if (endsWith(loader, kPreloader)) {
      std::string plain = loader.substr(0, loader.size() - kPreloader.size());
      if (::access(plain.c_str(), X_OK) == 0) loader = std::move(plain);
    }
    c.Exe = loader;
    c.Argv.push_back(loader);
    c.Argv.insert(c.Argv.end(), l.Argv.begin(), l.Argv.end());
  } else {
    c.Exe = l.Exe;
    c.Argv = l.Argv;
  }
  for (const auto& x : extra) {
    if (std::find(c.Argv.begin() + 1, c.Argv.end(), x) == c.Argv.end()) c.Argv.push_back(x);
  }
  return c;
}

core::Error Reopen(const Proc& p, const std::vector<std::string>& extra) {
  auto c = reopenCommand(p, extra);
  if (!c) return c.error();
  uid_t uid = ::getuid();
  if (::geteuid() == 0) {
    uid = p.Launch.UID;
    if (uid == 0 || c->Env.empty()) {
      auto desk = findDesktop();
      if (!desk) return desk.error();
      // A program that ran as root is started for the desktop user instead, in the desktop's
      // environment (root's would name root's home); so is one whose environment was unread.
      if (uid == 0) uid = desk->uid;
      c->Env = std::move(desk->env);
    }
  } else {
    if (p.Launch.UID != uid) return core::Error::New("запуск: это программа другого пользователя");
    if (c->Env.empty()) {
      for (char** e = environ; e && *e; ++e) c->Env.emplace_back(*e);
    }
  }
  return spawnAs(uid, c->Exe, std::move(c->Argv), std::move(c->Env), c->Dir);
}

std::optional<uint32_t> InvokingUID() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    char* end = nullptr;
    long u = std::strtol(v, &end, 10);
    if (*end == '\0' && u >= 0) return static_cast<uint32_t>(u);
  }
  return std::nullopt;
}

}  // namespace vb::procs
