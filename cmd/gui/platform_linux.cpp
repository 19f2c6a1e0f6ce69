// The controller's reach into this computer: capabilities, whether packet diversion can work
// here, the resolver's cache, the program's own path, and the default set of dependencies.
#include "cmd/gui/app.h"
#include "cmd/gui/platform.h"
#include "internal/install/install.h"
#include "internal/tunnel/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vb::booster {
// The real session starter, provided by the boost session's library.
Starter RealStarter();
}  // namespace vb::booster

namespace vb::gui {

using namespace std::chrono_literals;

// resolvectl answers at once when the resolver runs; a hung one must not hold a reconcile.
static constexpr auto kFlushTimeout = 5s;

// Capability numbers of the kernel ABI.
static constexpr int kCapNetAdmin = 12;
static constexpr int kCapNetRaw = 13;

bool hasNetCaps(const std::string& procStatus) {
  std::istringstream in(procStatus);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapNetAdmin & 1) && (caps >> kCapNetRaw & 1);
  }
  return false;
}

static std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process's capabilities and the modules built into the running kernel cannot change while
// the program runs: read once, on first use.
namespace {
struct fixedFacts {
  bool netCaps = false;
  bool builtinNfqueue = false;
  std::string release;  // the running kernel's, where its module lists live
};
const fixedFacts& fixedFactsOnce() {
  static const fixedFacts f = [] {
    fixedFacts r;
    r.netCaps = hasNetCaps(readAll("/proc/self/status"));
    struct utsname u {};
    r.release = ::uname(&u) == 0 ? u.release : "";
    r.builtinNfqueue =
        nfqueueAvailable("", "", readAll("/lib/modules/" + r.release + "/modules.builtin"));
    return r;
  }();
  return f;
}
}  // namespace

bool processHasNetCaps() { return fixedFactsOnce().netCaps; }

static bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  p += ":/usr/sbin:/sbin";  // iptables lives in sbin, which a desktop PATH may lack
  std::istringstream in(p);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool nfqueueAvailable(const std::string& targets, const std::string& modulesDep,
                      const std::string& modulesBuiltin) {
  auto has = [](const std::string& text, const std::string& word) {
    return text.find(word) != std::string::npos;
  };
  return has(targets, "NFQUEUE") || has(modulesDep, "xt_NFQUEUE") ||
         has(modulesBuiltin, "xt_NFQUEUE");
}

bool divertUsable() {
  const fixedFacts& f = fixedFactsOnce();
  if (!f.netCaps || !onPath("iptables")) return false;
  if (f.builtinNfqueue) return true;
  // The loaded targets are a short list; the module index (hundreds of KB) only when the
  // target is not loaded yet.
  return nfqueueAvailable(readAll("/proc/net/ip_tables_targets"), "", "") ||
         nfqueueAvailable("", readAll("/lib/modules/" + f.release + "/modules.dep"), "");
}

core::Error runWithTimeout(const std::vector<std::string>& argv, core::Duration limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return core::Errorf("{}: {}", argv[0], core::Error::New(std::strerror(rc)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return core::Errorf("{}: ожидание не удалось", argv[0]);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return core::Errorf("{}: нет ответа", argv[0]);
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st)) return core::Errorf("{}: код выхода {}", argv[0], WEXITSTATUS(st));
  return core::Errorf("{}: завершён сигналом {}", argv[0], WTERMSIG(st));
}

core::Error flushDNS() {
  struct stat st {};
  // systemd-resolved keeps this socket while it runs; without it there is no cache of ours to
  // empty (glibc itself caches nothing).
  if (::stat("/run/systemd/resolve/io.systemd.Resolve", &st) != 0) return {};
  return runWithTimeout({"resolvectl", "flush-caches"}, kFlushTimeout);
}

core::Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return core::Fail(core::Errorf("путь программы: {}", core::Error::New(std::strerror(errno))));
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// The server test's short-lived tunnel client: it only pings, so the paths' RTT and loss
// can be read while it runs.
class TunnelProbe : public ProbeClient {
 public:
  explicit TunnelProbe(std::unique_ptr<tunnel::Client> c) : c_(std::move(c)) {}
  void Run(const core::Context& ctx) override { (void)c_->Run(ctx); }
  std::vector<tunnel::PathStats> Stats() const override { return c_->Stats(); }

 private:
  std::unique_ptr<tunnel::Client> c_;
};

}  // namespace

core::Result<std::unique_ptr<ProbeClient>> newTunnelProbe(ProbeConfig cfg) {
  tunnel::Config tc;
  tc.Credentials = cfg.Credentials;
  tc.Paths = cfg.Paths;
  tc.PingInterval = cfg.PingInterval;
  tc.Logger = cfg.Logger;
  auto c = tunnel::Client::New(std::move(tc));
  if (!c) return core::Fail(c.error());
  return std::unique_ptr<ProbeClient>(new TunnelProbe(std::move(*c)));
}

Deps DefaultDeps() {
  Deps d;
  d.start = booster::RealStarter();
  d.running = [] { return procs::Running(); };
  d.candidates = [](const std::vector<std::string>& ex) { return procs::Candidates(ex); };
  d.settingsPath = [] { return settings::DefaultPath(); };
  d.loadSettingsFile = [](const std::string& p) { return settings::Settings::LoadFile(p); };
  d.builtinServers = [] { return settings::BuiltinServers(); };
  d.flushDNS = [] { return flushDNS(); };
  d.winDivertPresent = [] { return divertUsable(); };
  d.admin = [] { return processHasNetCaps(); };
  d.executable = [] { return executablePath(); };
  d.autostartInstalled = [](const std::string& exe) { return install::AutostartEnabled(exe); };
  d.setAutostart = [](const std::string& exe, bool on) { return install::SetAutostart(on, exe); };
  d.findProcs = [](const std::vector<std::string>& names) { return procs::Find(names); };
  d.closeProcs = [](const std::vector<procs::Proc>& ps, core::Duration limit) {
    procs::Close(ps, limit);
  };
  d.reopen = [](const procs::Proc& p, const std::vector<std::string>& args) {
    return procs::Reopen(p, args);
  };
  d.probe = [](ProbeConfig cfg) -> core::Result<std::unique_ptr<ProbeClient>> {
    return newTunnelProbe(std::move(cfg));
  };
  d.builtinBackend = api::BuiltinBase();
  return d;
}

}  // namespace vb::gui
