// Test hosts in network namespaces, for root-only integration tests.
//
//   VB_REQUIRE_ROOT();                        // GTEST_SKIP with a clear reason otherwise
//   netns::Topology t("vbt");                  // names are prefixed, removed in the destructor
//   t.AddHost("client"); t.AddHost("exit");
//   t.Link("client", "10.200.1.1/24", "exit", "10.200.1.2/24");
//   t.Run("exit", {"ip", "route", "add", ...});
//   auto p = t.Spawn("exit", {exe, "--listen", ...});   // killed and reaped in the destructor
//   t.Enter("client");  // run code of this thread inside a namespace (returns a guard)
//
// Every address lives only inside the namespaces the test creates; nothing reaches another
// network. Thread safety: use one Topology from one thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace vb::netns {

bool HaveRoot();

#define VB_REQUIRE_ROOT()                                                                  \
  do {                                                                                     \
    if (!::vb::netns::HaveRoot())                                                          \
      GTEST_SKIP() << "SKIPPED LOUDLY: needs root (CAP_NET_ADMIN) for network namespaces"; \
  } while (0)

class Process {
 public:
  Process(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t Pid() const { return pid_; }
  // SIGTERM, then SIGKILL after a second; returns the exit status (or -signal).
  int Stop();
  // SIGKILL at once (a crash), reaped.
  void Kill();
  bool Running();

 private:
  pid_t pid_;
  std::string name_;
  bool reaped_ = false;
  int status_ = 0;
};

class Topology {
 public:
  explicit Topology(std::string prefix);
  ~Topology();
  // The full namespace name of a host.
  std::string Ns(const std::string& host) const { return prefix_ + "-" + host; }
  void AddHost(const std::string& host);
  // A veth pair between two hosts with the given CIDR addresses; brings both ends and lo up.
  void Link(const std::string& a, const std::string& a_cidr, const std::string& b,
            const std::string& b_cidr);
  // Runs a command in a host and waits; returns its exit code. Output goes to stderr.
  int Run(const std::string& host, const std::vector<std::string>& argv);
  // Runs a command and returns what it printed on stdout.
  std::string Output(const std::string& host, const std::vector<std::string>& argv);
  // Starts a long-running program in a host; stdout/stderr go to `log` when given.
  std::unique_ptr<Process> Spawn(const std::string& host, const std::vector<std::string>& argv,
                                 const std::string& log = "");

  // Moves the calling thread into a host's namespace until the guard is destroyed.
  class Guard {
   public:
    explicit Guard(int old_fd) : old_(old_fd) {}
    ~Guard();
    Guard(Guard&& o) noexcept : old_(o.old_) { o.old_ = -1; }

   private:
    int old_;
  };
  Guard Enter(const std::string& host);

 private:
  std::string prefix_;
  std::vector<std::string> hosts_;
};

// The directory holding the built programs (vorna-exit, vorna-probe, …), from VB_BIN_DIR.
std::string BinDir();

}  // namespace vb::netns
