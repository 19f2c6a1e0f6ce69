// The rule side of the Linux driver: iptables run in the namespace a handle was opened in, the
// rules of our chain read back from "iptables -S", the lock that serialises rule changes across
// processes, and the errors the driver reports for failed system calls.
//
//   RuleLock lk(opts.LockPath);
//   Rules rules(iptables, opts.Chain, nsFd, nsIno);
//   if (auto e = rules.Ensure()) return e;     // chain, loopback exclusion, jump from OUTPUT
//   (void)rules.CleanStale();                  // rules of processes that are gone
//
// Thread safety: Rules holds no state beyond its arguments; changes must be made under a
// RuleLock, which excludes other threads of this process and other processes alike.
#pragma once

#include "internal/core/command.h"
#include "internal/core/error.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vb::windivert::nfq {

// An error for a failed system call: a message of our own with the errno as payload.
core::Error osError(int e);

// "не найдена <what> (<hint>): <cause>": a piece of the system capture needs is missing, with
// what the user installs or loads to get it. Such errors reach the caller unwrapped.
core::Error missing(std::string_view what, std::string_view hint, const core::Error& cause);
bool isMissing(const core::Error& e);

// The identity of the calling thread's network namespace (0 when unknown).
ino_t currentNetns();

// The start time of a process (clock ticks since boot), so a reused pid is not taken for the
// process that wrote a rule. 0 when the process does not exist.
uint64_t processStart(pid_t pid);

// One rule of our chain; ours when its comment is a handle's tag
// "vbdivert:PID:START:PRIO:QUEUE:BIT".
struct Rule {
  int Index = 0;  // 1-based position in the chain
  bool Ours = false;
  pid_t PID = 0;
  uint64_t Start = 0;
  int Prio = 0;
  int Queue = 0;
  int Bit = 0;
  std::string Tag;
};

inline constexpr std::string_view kTagPrefix = "vbdivert:";

std::vector<Rule> parseRules(const std::string& listing, const std::string& chain);

// The mark bits a chain clears on its way out (its last rule), which are the bits its handles
// use; 0 when the listing has no such rule.
uint32_t parseChainMarks(const std::string& listing, const std::string& chain);

// Serialises rule changes: a process-wide mutex plus a lock file shared with other processes.
class RuleLock {
 public:
  explicit RuleLock(const std::string& path);
  ~RuleLock();
  RuleLock(const RuleLock&) = delete;
  RuleLock& operator=(const RuleLock&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
  int fd_ = -1;
};

class Rules {
 public:
  // nsFd: the namespace the rules belong to (-1: the caller's own).
  Rules(std::string iptables, std::string chain, int nsFd, ino_t nsIno)
      : ipt_(std::move(iptables)), chain_(std::move(chain)), nsFd_(nsFd), nsIno_(nsIno) {}

  core::Result<core::CommandResult> Run(std::vector<std::string> args);
  // Run that turns a non-zero exit into an error naming the command.
  core::Error Must(std::vector<std::string> args);
  // The chain's rules, or an empty list when the chain does not exist; `marks` gets the chain's
  // mark bits.
  core::Result<std::vector<Rule>> List(bool* exists = nullptr, uint32_t* marks = nullptr);
  // Creates the chain, its fixed rules and the jump from OUTPUT when missing; a new chain uses
  // the mark bits `want`. Gives the bits of the chain as it is.
  core::Result<uint32_t> Ensure(uint32_t want);
  // Deletes the rules of processes that no longer exist.
  core::Error CleanStale();
  // Deletes the rule with this tag, then the chain if no handle is left.
  core::Error Remove(const std::string& tag);
  // With no handle left the chain and the jump go too, so a machine we no longer divert on
  // carries none of our rules.
  core::Error RemoveChainIfUnused();

 private:
  std::string ipt_, chain_;
  int nsFd_;
  ino_t nsIno_;
};

}  // namespace vb::windivert::nfq
