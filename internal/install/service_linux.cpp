// The launcher service as a systemd unit, and the real system behind install::System.
#include "internal/core/command.h"
#include "internal/install/files.h"
#include "internal/install/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vb::install {

namespace {

// systemd's quoting of one ExecStart word: C-style escapes inside double quotes, and '%'
// doubled so no specifier is expanded.
std::string quoteUnitArg(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (c == '%') {
      q += "%%";
    } else {
      q += c;
    }
  }
  return q + "\"";
}

core::Error systemctl(System& sys, const std::vector<std::string>& args) {
  auto r = sys.Systemctl(args);
  if (!r) return r.error();
  if (*r != 0) return core::Errorf("systemctl {}: код выхода {}", args.front(), *r);
  return {};
}

class Real : public System {
 public:
  bool SystemdRunning() override {
    // systemd's own test for "booted with systemd": this folder exists only then.
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  }
  core::Result<int> Systemctl(const std::vector<std::string>& args) override {
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = core::RunCommand(argv);
    if (!r) return core::Fail(r.error());
    return r->Status;
  }
  core::Error RemoveChain(const std::string& table, const std::string& chain) override {
    const std::string parent = table == "mangle" ? "OUTPUT" : "INPUT";
    auto ipt = [&](std::vector<std::string> a) {
      std::vector<std::string> argv = {"iptables", "-w", "5", "-t", table};
      argv.insert(argv.end(), a.begin(), a.end());
      return core::RunCommand(argv);
    };
    // A jump may have been added twice by a crashed run; a handful of deletions covers it.
    for (int i = 0; i < 8; ++i) {
      auto r = ipt({"-D", parent, "-j", chain});
      if (!r) return r.error();
      if (r->Status != 0) break;
    }
    auto f = ipt({"-F", chain});
    if (!f) return f.error();
    if (f->Status != 0) return {};  // no such chain: nothing of ours is left
    auto x = ipt({"-X", chain});
    if (!x) return x.error();
    if (x->Status != 0) return core::Errorf("iptables -X {}: {}", chain, x->Output);
    return {};
  }
};

}  // namespace

System& RealSystem() {
  static Real r;
  return r;
}

std::string unitText(const std::string& program) {
  return "[Unit]\n"
         "Description=Vorna Zever: открывает программу с правами на перехват трафика без "
         "запроса пароля\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         quoteUnitArg(program) +
         " --service\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         // The programs the service starts for users live in its cgroup; stopping or restarting
         // the service must not take them down.
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

core::Error EnsureService(const std::string& program, const std::string& version, System& sys,
                          const std::function<core::Result<std::string>()>& ask) {
  const std::string want = unitText(program);
  const bool rewrite = readFile(UnitPath()) != want;
  if (rewrite) {
    if (auto e = writeInstalled(UnitPath(), want, 0644)) return core::Errorf("служба: {}", e);
  }
  if (!sys.SystemdRunning()) {
    return core::Error::New(
        "служба Vorna Zever не запущена: на этом компьютере нет systemd, программе нужны права "
        "на перехват трафика при каждом запуске");
  }
  if (rewrite) {
    if (auto e = systemctl(sys, {"daemon-reload"})) return e;
  }
  auto enabled = sys.Systemctl({"is-enabled", "--quiet", std::string(kServiceName)});
  if (!enabled || *enabled != 0) {
    if (auto e = systemctl(sys, {"enable", std::string(kServiceName)})) return e;
  }
  auto active = sys.Systemctl({"is-active", "--quiet", std::string(kServiceName)});
  if (!active) return active.error();
  if (*active == 0) {
    auto v = ask();
    if (!rewrite && v && *v == version) return {};
    return systemctl(sys, {"restart", std::string(kServiceName)});
  }
  return systemctl(sys, {"start", std::string(kServiceName)});
}

void RemoveService(System& sys) {
  struct stat st {};
  if (::stat(UnitPath().c_str(), &st) != 0) return;
  if (sys.SystemdRunning()) {
    (void)sys.Systemctl({"disable", "--now", std::string(kServiceName)});
  }
  ::unlink(UnitPath().c_str());
  if (sys.SystemdRunning()) (void)sys.Systemctl({"daemon-reload"});
}

}  // namespace vb::install
