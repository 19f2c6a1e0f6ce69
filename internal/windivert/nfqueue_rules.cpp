/*
 * Runs iptables on the mangle table and keeps one chain, reached by a jump from OUTPUT, in step
 * with the handles that use it. The chain itself is the only record: handle tags and mark bits are
 * read back from the "-S" listing by List, and Ensure, CleanStale and Remove decide from that text
 * what to change through Must. Rules are deleted by position, so a listing is out of date once the
 * chain changes, and a RuleLock has to span the reading and the change.
 */
#include "internal/windivert/nfqueue_rules.h"

#include "internal/windivert/nfqueue_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vb::windivert::nfq {

namespace {

std::string errnoText(int e) {
  switch (e) {
    case ENOENT:
      return "файл не найден";
    case EACCES:
    case EPERM:
      return "отказано в доступе";
    case ENOMEM:
    case ENOBUFS:
      return "не хватает памяти";
    case EMSGSIZE:
      return "пакет слишком велик";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "адрес недоступен";
    case EINVAL:
      return "неверный параметр";
    default:
      return fmt::format("системная ошибка {}", e);
  }
}

// missing() puts this first and isMissing() looks for it there, so it marks the kind of error:
// text put in front of such an error hides it from isMissing().
constexpr std::string_view kMissing = "не найдена ";

// Runs a command inside the network namespace `nsFd` when that is not the calling thread's, so
// a handle opened inside a namespace cleans up there, whichever thread closes it. Switching
// needs CAP_SYS_ADMIN, which only happens when a test moved threads around: in the program
// every handle lives in the namespace of the process.
core::Result<core::CommandResult> runIn(int nsFd, ino_t nsIno,
                                        const std::vector<std::string>& argv) {
  if (nsFd < 0 || currentNetns() == nsIno) return core::RunCommand(argv);
  core::Result<core::CommandResult> r = core::Fail(core::Error::New("не выполнено"));
  // setns moves only the calling thread, so the switch happens on a short-lived thread and the
  // caller keeps its own namespace. The join comes before r is read, as the lambda writes it by
  // reference.
  std::thread t([&] {
    if (setns(nsFd, CLONE_NEWNET) != 0) {
      r = core::Fail(osError(errno));
      return;
    }
    r = core::RunCommand(argv);
  });
  t.join();
  return r;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n')) ++i;
  return s.substr(i);
}

std::mutex& ruleMutex() {
  // Built on first use and shared by every RuleLock of the process, whatever lock path it was
  // given.
  static std::mutex m;
  return m;
}

}  // namespace

core::Error osError(int e) { return MakeSysError(0, errnoText(e), e); }

core::Error missing(std::string_view what, std::string_view hint, const core::Error& cause) {
  return core::Errorf("{}{} ({}): {}", kMissing, what, hint, cause);
}

bool isMissing(const core::Error& e) { return e.text().starts_with(kMissing); }

ino_t currentNetns() {
  struct stat st {};
  // thread-self, not self: after setns one thread can be in another namespace than the main
  // thread, which /proc/self describes.
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

uint64_t processStart(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return 0;
  // The process name stands in parentheses and may itself hold spaces or ")", so counting starts
  // after the last one. In "12 (a) b) S 1 ..." the first token left is S, field 3, and the start
  // time, field 22, is the 20th token.
  size_t closeParen = s.rfind(')');
  if (closeParen == std::string::npos) return 0;
  std::istringstream rest(s.substr(closeParen + 1));
  std::string tok;
  for (int field = 3; rest >> tok; ++field) {
    if (field == 22) return std::strtoull(tok.c_str(), nullptr, 10);
  }
  return 0;
}

std::vector<Rule> parseRules(const std::string& listing, const std::string& chain) {
  std::vector<Rule> rules;
  std::istringstream in(listing);
  std::string line;
  // The trailing space keeps a chain whose name merely begins with this one from matching.
  std::string prefix = "-A " + chain + " ";
  int index = 0;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    Rule r;
    // Counts the fixed rules too, because "iptables -D chain N" does. With the loopback rule
    // first, a handle's rule right after it gets Index 2.
    r.Index = ++index;
    size_t at = line.find(kTagPrefix);
    if (at != std::string::npos) {
      size_t end = line.find_first_of("\" ", at);
      r.Tag = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      long long pid = 0, prio = 0, queue = 0, bit = 0;
      unsigned long long start = 0;
      // A rule is ours only when all five numbers parse; otherwise Tag is set but Ours stays
      // false. "vbdivert:812:5500:-3:7:2" gives PID 812, Start 5500, Prio -3, Queue 7 and Bit 2.
      if (std::sscanf(r.Tag.c_str() + kTagPrefix.size(), "%lld:%llu:%lld:%lld:%lld", &pid, &start,
                      &prio, &queue, &bit) == 5) {
        r.Ours = true;
        r.PID = static_cast<pid_t>(pid);
        r.Start = start;
        r.Prio = static_cast<int>(prio);
        r.Queue = static_cast<int>(queue);
        r.Bit = static_cast<int>(bit);
      }
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

uint32_t parseChainMarks(const std::string& listing, const std::string& chain) {
  std::istringstream in(listing);
  std::string line;
  std::string prefix = "-A " + chain + " ";
  constexpr std::string_view kClear = "--set-xmark 0x0/";
  uint32_t marks = 0;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t at = line.find(kClear);
    if (at == std::string::npos) continue;
    // Base 16 accepts the "0x" prefix: "--set-xmark 0x0/0xff000000" gives 0xff000000. If several
    // rules match, the last one counts.
    marks = static_cast<uint32_t>(std::strtoul(line.c_str() + at + kClear.size(), nullptr, 16));
  }
  return marks;
}

RuleLock::RuleLock(const std::string& path) : lk_(ruleMutex()) {
  // A flock lives as long as any copy of the descriptor, so O_CLOEXEC keeps commands started under
  // the lock from holding it after the close.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) fd_ = open("/tmp/vornaboost-divert.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    // The wait for another holder can be cut short by a signal; it is then simply started again.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
  }
}

RuleLock::~RuleLock() {
  if (fd_ >= 0) close(fd_);  // releases the flock
}

core::Result<core::CommandResult> Rules::Run(std::vector<std::string> args) {
  // "-w 5" waits up to five seconds for the lock iptables itself takes. A non-zero exit is no
  // error here: List and the "-C" probes read it as an answer.
  std::vector<std::string> argv = {ipt_, "-w", "5", "-t", "mangle"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIn(nsFd_, nsIno_, argv);
}

core::Error Rules::Must(std::vector<std::string> args) {
  auto r = Run(args);
  if (!r) return r.error();
  if (r->Status == 0) return {};
  std::string cmd = "iptables";
  for (const auto& a : args) cmd += " " + a;
  std::string why = trim(r->Output);
  // Wordings iptables uses when a target or match can't be had; they become a missing() error that
  // tells the user which modules to load.
  if (why.find("No chain/target/match") != std::string::npos ||
      why.find("Couldn't load target") != std::string::npos ||
      why.find("not supported") != std::string::npos) {
    return missing("поддержка NFQUEUE в iptables",
                   "нужны модули ядра nfnetlink_queue и xt_NFQUEUE: modprobe nfnetlink_queue",
                   core::Error::New(fmt::format("{}: {}", cmd, why)));
  }
  return core::Error::New(fmt::format("{}: код {}: {}", cmd, r->Status, why));
}

core::Result<std::vector<Rule>> Rules::List(bool* exists, uint32_t* marks) {
  auto r = Run({"-S", chain_});
  if (!r) return core::Fail(r.error());
  if (exists) *exists = r->Status == 0;
  // A non-zero exit counts as "no chain" and leaves `marks` untouched, so callers must set it
  // beforehand, as Ensure does with 0.
  if (r->Status != 0) return std::vector<Rule>{};
  if (marks) *marks = parseChainMarks(r->Output, chain_);
  return parseRules(r->Output, chain_);
}

core::Result<uint32_t> Rules::Ensure(uint32_t want) {
  bool exists = false;
  uint32_t marks = 0;
  auto l = List(&exists, &marks);
  if (!l) return core::Fail(l.error());
  // The rule that clears the marks is added last, so non-zero marks show that the chain was built
  // to its end. Such a chain keeps its own bits and `want` is ignored.
  if (!exists || marks == 0) {
    if (exists) {
      // A chain cut short (a crash while it was made): made again from nothing.
      if (auto e = RemoveChainIfUnused()) return core::Fail(e);
      // RemoveChainIfUnused leaves a chain that still holds a handle's rule, so it is looked up
      // again: if it is still there, Ensure fails rather than rebuild it under that handle.
      auto again = List(&exists, &marks);
      if (!again) return core::Fail(again.error());
      if (exists) return core::Fail(core::Error::New("цепочка " + chain_ + " без правила меток"));
    }
    if (auto e = Must({"-N", chain_})) return core::Fail(e);
    if (auto e = Must({"-A", chain_, "-o", "lo", "-j", "RETURN"})) return core::Fail(e);
    // Only our own bits are cleared: every other bit of the mark leaves as it came.
    if (auto e =
            Must({"-A", chain_, "-j", "MARK", "--set-xmark", fmt::format("0x0/{:#x}", want)})) {
      return core::Fail(e);
    }
    marks = want;
  }
  // Checked apart from the chain, so a jump lost or never added is put back even when the chain is
  // complete. It goes in at position 1, ahead of the other OUTPUT rules.
  auto c = Run({"-C", "OUTPUT", "-j", chain_});
  if (!c) return core::Fail(c.error());
  if (c->Status != 0) {
    if (auto e = Must({"-I", "OUTPUT", "1", "-j", chain_})) return core::Fail(e);
  }
  return marks;
}

core::Error Rules::CleanStale() {
  auto l = List();
  if (!l) return l.error();
  std::vector<int> dead;
  for (const auto& r : *l) {
    // processStart gives 0 for a process that is gone and another time for a reused pid. A rule
    // with Start 5500 whose pid now started at 9100 is dead.
    if (r.Ours && processStart(r.PID) != r.Start) dead.push_back(r.Index);
  }
  std::sort(dead.rbegin(), dead.rend());  // from the end, so indexes stay valid
  for (int idx : dead) {
    if (auto e = Must({"-D", chain_, std::to_string(idx)})) return e;
  }
  return {};
}

core::Error Rules::Remove(const std::string& tag) {
  auto l = List();
  if (!l) return l.error();
  for (const auto& r : *l) {
    if (r.Tag == tag) {
      if (auto e = Must({"-D", chain_, std::to_string(r.Index)})) return e;
      // The remaining indexes are stale after a deletion, so only the first match goes. A tag that
      // isn't found is no error; the chain is still checked.
      break;
    }
  }
  return RemoveChainIfUnused();
}

core::Error Rules::RemoveChainIfUnused() {
  bool exists = false;
  auto l = List(&exists);
  if (!l) return l.error();
  if (!exists) return {};
  for (const auto& r : *l) {
    // One tagged rule of any process keeps the chain, even if that process has ended; CleanStale
    // is what removes those.
    if (r.Ours) return {};
  }
  // The jump may be there more than once, and iptables refuses to delete a chain that is still
  // referenced or not empty: hence jumps first, then "-F", then "-X". The count bounds the loop.
  for (int i = 0; i < 8; ++i) {
    auto c = Run({"-C", "OUTPUT", "-j", chain_});
    if (!c || c->Status != 0) break;
    if (auto e = Must({"-D", "OUTPUT", "-j", chain_})) return e;
  }
  if (auto e = Must({"-F", chain_})) return e;
  return Must({"-X", chain_});
}

}  // namespace vb::windivert::nfq
