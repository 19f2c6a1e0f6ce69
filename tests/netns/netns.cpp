/*
 * Builds test networks by running the `ip` tool as child processes, and runs programs inside them
 * through `ip netns exec`. Hosts have to be added before they are linked or entered, because each
 * step finds its namespace by the name derived from the prefix. Short commands are waited for on
 * the spot, while long-running ones are handed to a Process, which reaps its child once and keeps
 * the status. Destroy the processes before their Topology: a namespace whose name is deleted lives
 * on while a process is still in it.
 */
#include "tests/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vb::netns {

bool HaveRoot() {
  if (geteuid() != 0) return false;
  return access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0 ||
         access("/usr/bin/ip", X_OK) == 0;
}

std::string BinDir() {
  const char* d = std::getenv("VB_BIN_DIR");
  return d ? d : VB_DEFAULT_BIN_DIR;
}

namespace {

// Descriptors below zero leave the child's stream as inherited, and stdin is /dev/null so that no
// tool waits for the terminal. A failed exec shows up as exit code 127.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The child must die with the test even if the test crashes.
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Signals come back negative, so a child killed by SIGKILL gives -9 and can't be mistaken for an
// exit code.
int waitStatus(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

// Passing 2 as the output descriptor sends the command's stdout to the test's stderr.
int run(const std::vector<std::string>& argv) { return waitStatus(spawn(argv, 2, -1)); }

// Shared by all topologies in the process, since both ends of a veth pair first appear in the
// caller's own namespace, where names must be unique.
std::atomic<int> linkCounter{0};

}  // namespace

Process::~Process() {
  if (!reaped_) Stop();
}

// Finding the child ended also reaps it. From then on `reaped_` keeps the other methods from
// signalling a pid the kernel may have reused.
bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Stop() {
  if (reaped_) return status_;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (!Running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  status_ = waitStatus(pid_);
  reaped_ = true;
  return status_;
}

void Process::Kill() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  status_ = waitStatus(pid_);
  reaped_ = true;
}

Topology::Topology(std::string prefix) : prefix_(prefix + std::to_string(getpid() % 100000)) {}

Topology::~Topology() {
  for (const auto& h : hosts_) run({"ip", "netns", "del", Ns(h)});
}

void Topology::AddHost(const std::string& host) {
  if (access(("/run/netns/" + Ns(host)).c_str(), F_OK) == 0) {
    run({"ip", "netns", "del", Ns(host)});  // a leftover of a crashed run
  }
  if (run({"ip", "netns", "add", Ns(host)}) != 0) {
    throw std::runtime_error("ip netns add " + Ns(host) + " failed");
  }
  hosts_.push_back(host);
  run({"ip", "-n", Ns(host), "link", "set", "lo", "up"});
}

void Topology::Link(const std::string& a, const std::string& a_cidr, const std::string& b,
                    const std::string& b_cidr) {
  int n = linkCounter++;
  // With pid 1234567 and the fourth link, the ends are vb34567x3a and vb34567x3b.
  std::string base = "vb" + std::to_string(getpid() % 100000) + "x" + std::to_string(n);
  std::string ia = base + "a", ib = base + "b";  // at most 15 characters
  if (run({"ip", "link", "add", ia, "type", "veth", "peer", "name", ib}) != 0) {
    throw std::runtime_error("veth " + ia + " failed");
  }
  // Addresses come after the move, because an interface loses them when it changes namespace.
  run({"ip", "link", "set", ia, "netns", Ns(a)});
  run({"ip", "link", "set", ib, "netns", Ns(b)});
  run({"ip", "-n", Ns(a), "addr", "add", a_cidr, "dev", ia});
  run({"ip", "-n", Ns(b), "addr", "add", b_cidr, "dev", ib});
  run({"ip", "-n", Ns(a), "link", "set", ia, "up"});
  run({"ip", "-n", Ns(b), "link", "set", ib, "up"});
}

int Topology::Run(const std::string& host, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", Ns(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

std::string Topology::Output(const std::string& host, const std::vector<std::string>& argv) {
  int p[2];
  if (pipe(p) != 0) return "";
  std::vector<std::string> full = {"ip", "netns", "exec", Ns(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = spawn(full, p[1], -1);
  // While the parent held this write end, the read loop would never see end of file.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  // Waiting only after the output is drained keeps a child that fills the pipe from blocking
  // forever.
  waitStatus(pid);
  return out;
}

std::unique_ptr<Process> Topology::Spawn(const std::string& host,
                                         const std::vector<std::string>& argv,
                                         const std::string& log) {
  std::vector<std::string> full = {"ip", "netns", "exec", Ns(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  int fd = -1;
  // Close-on-exec drops only this descriptor; the copies dup2 puts on 1 and 2 survive exec.
  // Reusing a log name erases the earlier log.
  if (!log.empty()) fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = spawn(full, fd, fd);
  if (fd >= 0) close(fd);
  return std::make_unique<Process>(pid, argv.empty() ? "" : argv[0]);
}

Topology::Guard::~Guard() {
  // A moved-from guard holds -1, so the namespace is restored once. setns acts on the calling
  // thread, so the guard must end on the thread that entered.
  if (old_ >= 0) {
    setns(old_, CLONE_NEWNET);
    close(old_);
  }
}

Topology::Guard Topology::Enter(const std::string& host) {
  int old = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string path = "/run/netns/" + Ns(host);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    close(old);
    throw std::runtime_error("setns " + path + " failed");
  }
  close(fd);
  return Guard(old);
}

}  // namespace vb::netns
