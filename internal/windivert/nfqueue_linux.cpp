#include "internal/windivert/nfqueue_linux.h"

#include "internal/core/command.h"
#include "internal/windivert/filter/filter.h"
#include "internal/windivert/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vb::windivert {

namespace {

// Kernel queue tuning: how many packets may wait for a verdict, and the socket buffer that
// carries them to us (64 KiB packets at most, so 8 MiB holds a full queue of large ones).
constexpr uint32_t kQueueMaxLen = 4096;
constexpr int kSocketBuffer = 8 << 20;
// Enough for one netlink message carrying a 64 KiB packet and its attributes.
constexpr size_t kNetlinkBuffer = 65536 + 4096;
constexpr int kQueueTries = 64;  // queue numbers tried when others are taken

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

int apiCode(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return ErrAccessDenied;
    case ENOMEM:
    case ENOBUFS:
      return ErrNotEnoughMemory;
    case EINVAL:
    case EMSGSIZE:
      return ErrInvalidParameter;
    default:
      return ErrHostUnreachable;
  }
}

core::Error osError(int e) { return MakeSysError(apiCode(e), errnoText(e), e); }

// ---- running iptables -------------------------------------------------------------------

ino_t currentNetns() {
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Runs a command inside the network namespace `netns_fd` when that is not the calling
// thread's, so a handle opened inside a namespace cleans up there, whichever thread closes
// it. Switching needs CAP_SYS_ADMIN, which only happens when a test moved threads around: in
// the program every handle lives in the namespace of the process.
core::Result<core::CommandResult> runIn(int netns_fd, ino_t netns_ino,
                                        const std::vector<std::string>& argv) {
  if (netns_fd < 0 || currentNetns() == netns_ino) return core::RunCommand(argv);
  core::Result<core::CommandResult> r = core::Fail(core::Error::New("не выполнено"));
  std::thread t([&] {
    if (setns(netns_fd, CLONE_NEWNET) != 0) {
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

// ---- process identity -------------------------------------------------------------------

// The start time of a process (clock ticks since boot), so a reused pid is not taken for the
// process that wrote a rule. 0 when the process does not exist.
uint64_t processStart(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return 0;
  size_t close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(s.substr(close_paren + 1));
  std::string tok;
  for (int field = 3; rest >> tok; ++field) {
    if (field == 22) return std::strtoull(tok.c_str(), nullptr, 10);
  }
  return 0;
}

// ---- the rule set -----------------------------------------------------------------------

struct Rule {
  int index = 0;  // 1-based position in the chain
  bool ours = false;
  pid_t pid = 0;
  uint64_t start = 0;
  int prio = 0;
  int queue = 0;
  int bit = 0;
  std::string tag;
};

constexpr std::string_view kTagPrefix = "vbdivert:";

std::vector<Rule> parseRules(const std::string& listing, const std::string& chain) {
  std::vector<Rule> rules;
  std::istringstream in(listing);
  std::string line;
  std::string prefix = "-A " + chain + " ";
  int index = 0;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    Rule r;
    r.index = ++index;
    size_t at = line.find(kTagPrefix);
    if (at != std::string::npos) {
      size_t end = line.find_first_of("\" ", at);
      r.tag = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      long long pid = 0, prio = 0, queue = 0, bit = 0;
      unsigned long long start = 0;
      if (std::sscanf(r.tag.c_str() + kTagPrefix.size(), "%lld:%llu:%lld:%lld:%lld", &pid, &start,
                      &prio, &queue, &bit) == 5) {
        r.ours = true;
        r.pid = static_cast<pid_t>(pid);
        r.start = start;
        r.prio = static_cast<int>(prio);
        r.queue = static_cast<int>(queue);
        r.bit = static_cast<int>(bit);
      }
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Serialises rule changes: a process-wide mutex plus a lock file shared with other processes.
class RuleLock {
 public:
  explicit RuleLock(const std::string& path) : lk_(mu()) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fd_ = open("/tmp/vornaboost-divert.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
  }
  ~RuleLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
  }
  RuleLock(const RuleLock&) = delete;
  RuleLock& operator=(const RuleLock&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  std::unique_lock<std::mutex> lk_;
  int fd_ = -1;
};

class Rules {
 public:
  Rules(std::string iptables, std::string chain, int netns_fd, ino_t netns_ino)
      : ipt_(std::move(iptables)), chain_(std::move(chain)), ns_fd_(netns_fd), ns_ino_(netns_ino) {}

  core::Result<core::CommandResult> run(std::vector<std::string> args) {
    std::vector<std::string> argv = {ipt_, "-w", "5", "-t", "mangle"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runIn(ns_fd_, ns_ino_, argv);
  }

  core::Error must(std::vector<std::string> args) {
    auto r = run(args);
    if (!r) return r.error();
    if (r->status != 0) {
      std::string cmd = "iptables";
      for (const auto& a : args) cmd += " " + a;
      std::string why = trim(r->output);
      if (why.find("No chain/target/match") != std::string::npos ||
          why.find("Couldn't load target") != std::string::npos ||
          why.find("not supported") != std::string::npos) {
        return core::Errorf("не найдена {}: {}", "поддержка NFQUEUE в iptables",
                            MakeSysError(ErrHostUnreachable, fmt::format("{}: {}", cmd, why)));
      }
      return MakeSysError(ErrAccessDenied, fmt::format("{}: код {}: {}", cmd, r->status, why));
    }
    return {};
  }

  // Our rules, or an empty list when the chain does not exist.
  core::Result<std::vector<Rule>> list(bool* exists = nullptr) {
    auto r = run({"-S", chain_});
    if (!r) return core::Fail(r.error());
    if (exists) *exists = r->status == 0;
    if (r->status != 0) return std::vector<Rule>{};
    return parseRules(r->output, chain_);
  }

  // Creates the chain and the jump to it when missing.
  core::Error ensure() {
    bool exists = false;
    auto l = list(&exists);
    if (!l) return l.error();
    if (!exists) {
      if (auto e = must({"-N", chain_})) return e;
      if (auto e = must({"-A", chain_, "-o", "lo", "-j", "RETURN"})) return e;
      if (auto e = must({"-A", chain_, "-j", "MARK", "--set-xmark",
                         fmt::format("0x0/{:#x}", kNfqueueMarkMask)})) {
        return e;
      }
    }
    auto c = run({"-C", "OUTPUT", "-j", chain_});
    if (!c) return c.error();
    if (c->status != 0) return must({"-I", "OUTPUT", "1", "-j", chain_});
    return {};
  }

  // Deletes the rules of processes that no longer exist.
  core::Error cleanStale() {
    auto l = list();
    if (!l) return l.error();
    std::vector<int> dead;
    for (const auto& r : *l) {
      if (r.ours && processStart(r.pid) != r.start) dead.push_back(r.index);
    }
    std::sort(dead.rbegin(), dead.rend());  // from the end, so indexes stay valid
    for (int idx : dead) {
      if (auto e = must({"-D", chain_, std::to_string(idx)})) return e;
    }
    return {};
  }

  core::Error remove(const std::string& tag) {
    auto l = list();
    if (!l) return l.error();
    for (const auto& r : *l) {
      if (r.tag == tag) {
        if (auto e = must({"-D", chain_, std::to_string(r.index)})) return e;
        break;
      }
    }
    return removeChainIfUnused();
  }

  // With no handle left the chain and the jump go too, so a machine we no longer divert on
  // carries none of our rules.
  core::Error removeChainIfUnused() {
    bool exists = false;
    auto l = list(&exists);
    if (!l) return l.error();
    if (!exists) return {};
    for (const auto& r : *l) {
      if (r.ours) return {};
    }
    for (int i = 0; i < 8; ++i) {
      auto c = run({"-C", "OUTPUT", "-j", chain_});
      if (!c || c->status != 0) break;
      if (auto e = must({"-D", "OUTPUT", "-j", chain_})) return e;
    }
    if (auto e = must({"-F", chain_})) return e;
    return must({"-X", chain_});
  }

 private:
  std::string ipt_, chain_;
  int ns_fd_;
  ino_t ns_ino_;
};

// ---- handles ----------------------------------------------------------------------------

std::atomic<uint32_t> g_serial{1};

class NfqHandle;

// Rules of handles still open when the process exits normally are removed then. The
// registry is never destroyed, so a handle that outlives the exit handler can still close.
struct Registry {
  std::mutex mu;
  std::set<NfqHandle*> live;
  void atExit();
};
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    std::atexit([] { registry().atExit(); });
    return reg;
  }();
  return *r;
}

// "не найдена …" (iptables or the kernel queue is missing) reaches the caller as it is; any
// other failure is an Open failure.
core::Error openError(const core::Error& e) {
  if (e.text().rfind("не найдена ", 0) == 0) return e;
  return core::Errorf("WinDivertOpen: {}", e);
}

class NfqHandle : public Handle {
 public:
  NfqHandle(const NfqueueOptions& o, std::string iptables, filter::Program prog, int16_t prio)
      : opts_(o),
        ipt_(std::move(iptables)),
        prog_(std::move(prog)),
        prio_(prio),
        serial_(g_serial.fetch_add(1)),
        rbuf_(kNetlinkBuffer) {}

  ~NfqHandle() override { Close(); }

  core::Error open();

  core::Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) override;
  core::Error Send(std::span<const uint8_t> packet, const Address& addr) override;
  core::Error Shutdown() override;
  core::Error Close() override;

  // Deletes this handle's rule (at exit, when Close never ran).
  void removeRuleAtExit() {
    if (!rule_added_) return;
    RuleLock lk(opts_.lock_path);
    Rules rules(ipt_, opts_.chain, ns_fd_, ns_ino_);
    (void)rules.remove(tag_);
    rule_added_ = false;
  }

 private:
  static int onPacketThunk(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
    static_cast<NfqHandle*>(data)->onPacket(nfa);
    return 0;
  }
  void onPacket(nfq_data* nfa);
  void passLocked(uint32_t id, uint32_t mark) {
    nfq_set_verdict2(qh_, id, NF_REPEAT, mark | bitMask(), 0, nullptr);
  }
  void dropPendingLocked() {
    for (const auto& p : pending_) nfq_set_verdict(qh_, p.id, NF_DROP, 0, nullptr);
    pending_.clear();
  }
  uint32_t bitMask() const { return 1u << (24 + bit_); }
  core::Error inject(int fd, std::span<const uint8_t> packet);
  void closeFds();

  struct Pending {
    uint32_t id;
    uint32_t mark;
  };

  NfqueueOptions opts_;
  std::string ipt_;
  filter::Program prog_;
  int16_t prio_;
  uint32_t serial_;

  int ns_fd_ = -1;
  ino_t ns_ino_ = 0;
  nfq_handle* h_ = nullptr;
  nfq_q_handle* qh_ = nullptr;
  int fd_ = -1;      // netlink socket of the queue
  int efd_ = -1;     // eventfd that wakes Recv on Shutdown
  int in_fd_ = -1;   // raw socket for inbound injection, bound to lo
  int out_fd_ = -1;  // raw socket for fresh outbound packets, marked to skip every handle
  int queue_ = 0;
  int bit_ = 0;
  std::string tag_;
  bool rule_added_ = false;

  std::mutex recv_mu_;         // one receiver at a time; Close waits on it
  std::vector<uint8_t> rbuf_;  // [recv_mu_] netlink receive buffer

  // Filled by the packet callback for the Recv in progress [recv_mu_].
  std::span<uint8_t> cur_buf_;
  Address* cur_addr_ = nullptr;
  bool got_ = false;
  size_t got_len_ = 0;
  core::Error got_err_;
  bool draining_ = false;

  std::mutex mu_;  // verdicts, pending_, shut_, closed_
  std::vector<Pending> pending_;
  std::atomic<bool> shut_{false};
  bool closed_ = false;
};

void Registry::atExit() {
  std::lock_guard lk(mu);
  for (NfqHandle* h : live) h->removeRuleAtExit();
}

core::Error NfqHandle::open() {
  ns_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ns_ino_ = currentNetns();

  h_ = nfq_open();
  if (!h_) {
    int e = errno;
    if (e == EPERM || e == EACCES) return core::Errorf("WinDivertOpen: {}", osError(e));
    return core::Errorf("не найдена {}: {}", "очередь пакетов ядра (nfnetlink_queue)", osError(e));
  }
  fd_ = nfq_fd(h_);
  efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd_ < 0) return core::Errorf("WinDivertOpen: {}", osError(errno));
  in_fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (in_fd_ < 0) return core::Errorf("WinDivertOpen: {}", osError(errno));
  // SECURITY: inbound injection must only ever reach this machine's stack, never a wire.
  if (setsockopt(in_fd_, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
    return core::Errorf("WinDivertOpen: {}", osError(errno));
  }
  out_fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (out_fd_ < 0) return core::Errorf("WinDivertOpen: {}", osError(errno));
  uint32_t all = kNfqueueMarkMask;
  if (setsockopt(out_fd_, SOL_SOCKET, SO_MARK, &all, sizeof all) != 0) {
    return core::Errorf("WinDivertOpen: {}", osError(errno));
  }

  RuleLock lk(opts_.lock_path);
  Rules rules(ipt_, opts_.chain, ns_fd_, ns_ino_);
  // Whatever fails from here on, a chain we created for nothing goes away again.
  auto undo = [&](core::Error e) {
    (void)rules.removeChainIfUnused();
    return e;
  };
  if (auto e = rules.ensure()) return undo(openError(e));
  if (auto e = rules.cleanStale()) return undo(openError(e));
  auto l = rules.list();
  if (!l) return undo(openError(l.error()));

  std::set<int> queues, bits;
  int higher = 0;
  for (const auto& r : *l) {
    if (!r.ours) continue;
    queues.insert(r.queue);
    bits.insert(r.bit);
    if (r.prio >= prio_) ++higher;
  }
  bit_ = -1;
  for (int b = 0; b < kNfqueueMaxHandles; ++b) {
    if (!bits.count(b)) {
      bit_ = b;
      break;
    }
  }
  if (bit_ < 0) {
    return undo(core::Errorf(
        "WinDivertOpen: {}",
        MakeSysError(
            ErrNotEnoughMemory,
            fmt::format("открыто слишком много дескрипторов (не больше {})", kNfqueueMaxHandles))));
  }
  // Bind a queue number nobody uses, here or in another program.
  int q = opts_.first_queue;
  int tries = 0;
  for (; tries < kQueueTries; ++tries, ++q) {
    if (q > 65535) q = 1;
    if (queues.count(q)) continue;
    qh_ = nfq_create_queue(h_, static_cast<uint16_t>(q), &NfqHandle::onPacketThunk, this);
    if (qh_) break;
    int e = errno;
    if (e == EPERM || e == EACCES) return undo(core::Errorf("WinDivertOpen: {}", osError(e)));
    if (e != EBUSY && e != EEXIST) {
      return undo(
          core::Errorf("не найдена {}: {}", "очередь пакетов ядра (nfnetlink_queue)", osError(e)));
    }
  }
  if (!qh_) {
    return undo(core::Errorf("WinDivertOpen: {}",
                             MakeSysError(ErrNotEnoughMemory, "все очереди пакетов заняты")));
  }
  queue_ = q;
  if (nfq_set_mode(qh_, NFQNL_COPY_PACKET, 0xFFFF) < 0 ||
      nfq_set_queue_maxlen(qh_, kQueueMaxLen) < 0) {
    return undo(core::Errorf("WinDivertOpen: {}", osError(errno)));
  }
  // Under overload the kernel lets packets through rather than dropping them: traffic keeps
  // flowing, only not diverted.
  nfq_set_queue_flags(qh_, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);
  nfnl_rcvbufsiz(nfq_nfnlh(h_), kSocketBuffer);
  int one = 1;
  setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  tag_ = fmt::format("{}{}:{}:{}:{}:{}", kTagPrefix, getpid(), processStart(getpid()), prio_,
                     queue_, bit_);
  uint32_t b = bitMask();
  // Rule 1 is the loopback exclusion; handles follow by priority, equal ones in open order.
  std::string pos = std::to_string(2 + higher);
  std::vector<std::string> rule = {"-I", opts_.chain, pos};
  // Packets of other protocols never leave the kernel for a filter that cannot match them.
  if (uint8_t proto = prog_.RequiredProtocol()) {
    rule.insert(rule.end(), {"-p", std::to_string(proto)});
  }
  rule.insert(rule.end(), {"-m", "mark", "!", "--mark", fmt::format("{:#x}/{:#x}", b, b), "-m",
                           "comment", "--comment", tag_, "-j", "NFQUEUE", "--queue-num",
                           std::to_string(queue_), "--queue-bypass"});
  if (auto e = rules.must(rule)) {
    return undo(openError(e));
  }
  rule_added_ = true;
  return {};
}

void NfqHandle::onPacket(nfq_data* nfa) {
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return;
  uint32_t id = ntohl(ph->packet_id);
  uint32_t mark = nfq_get_nfmark(nfa);
  unsigned char* data = nullptr;
  int len = nfq_get_payload(nfa, &data);
  std::lock_guard lk(mu_);
  if (draining_ || shut_ || got_ || len <= 0 || !cur_addr_) {
    passLocked(id, mark);
    return;
  }
  Address a;
  a.Timestamp = std::chrono::steady_clock::now().time_since_epoch().count();
  a.SetOutbound(true);
  a.bits |= Address::kChecksumBits;  // the kernel completes checksums before queueing
  a.SetIfIdx(nfq_get_outdev(nfa));
  std::span<const uint8_t> pkt(data, static_cast<size_t>(len));
  if (!prog_.Eval(pkt, a)) {
    passLocked(id, mark);
    return;
  }
  got_ = true;
  if (pkt.size() > cur_buf_.size()) {
    passLocked(id, mark);  // not lost: it goes on past this handle
    got_err_ = MakeSysError(ErrInsufficientBuffer, "буфер меньше пакета");
    return;
  }
  std::memcpy(cur_buf_.data(), pkt.data(), pkt.size());
  a.SetToken(static_cast<uint64_t>(serial_) << 32 | id);
  *cur_addr_ = a;
  got_len_ = pkt.size();
  pending_.push_back({id, mark});
}

core::Result<size_t> NfqHandle::Recv(std::span<uint8_t> buf, Address& addr) {
  std::lock_guard rl(recv_mu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return core::Fail(MakeSysError(ErrInvalidHandle, "дескриптор закрыт"));
    if (shut_) return core::Fail(MakeSysError(ErrNoData, "дескриптор остановлен"));
    if (buf.empty()) return core::Fail(MakeSysError(ErrInvalidParameter, "пустой буфер"));
    dropPendingLocked();
    cur_buf_ = buf;
    cur_addr_ = &addr;
    got_ = false;
    got_len_ = 0;
    got_err_ = {};
  }
  auto finish = [&] {
    std::lock_guard lk(mu_);
    cur_addr_ = nullptr;
    cur_buf_ = {};
  };
  for (;;) {
    if (shut_) {
      finish();
      return core::Fail(MakeSysError(ErrNoData, "дескриптор остановлен"));
    }
    // Under load the next packet is usually waiting already: read first, sleep only when
    // there is nothing.
    ssize_t n = recv(fd_, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EINTR || e == ENOBUFS) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
          e = errno;
          finish();
          return core::Fail(osError(e));
        }
        continue;
      }
      finish();
      return core::Fail(osError(e));
    }
    nfq_handle_packet(h_, reinterpret_cast<char*>(rbuf_.data()), static_cast<int>(n));
    std::lock_guard lk(mu_);
    if (!got_) continue;
    cur_addr_ = nullptr;
    cur_buf_ = {};
    if (got_err_) return core::Fail(got_err_);
    return got_len_;
  }
}

core::Error NfqHandle::inject(int fd, std::span<const uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) {
    return MakeSysError(ErrInvalidParameter, "внедрять можно только пакеты IPv4");
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  std::memcpy(&dst.sin_addr, packet.data() + 16, 4);
  ssize_t n =
      sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  if (n < 0) return osError(errno);
  return {};
}

core::Error NfqHandle::Send(std::span<const uint8_t> packet, const Address& addr) {
  std::lock_guard lk(mu_);
  if (closed_) return MakeSysError(ErrInvalidHandle, "дескриптор закрыт");
  if (shut_) return MakeSysError(ErrNoData, "дескриптор остановлен");
  if (packet.empty()) return MakeSysError(ErrInvalidParameter, "пустой пакет");
  if (!addr.Outbound()) return inject(in_fd_, packet);
  uint64_t t = addr.Token();
  if ((t >> 32) == serial_) {
    uint32_t id = static_cast<uint32_t>(t);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.id == id; });
    if (it != pending_.end()) {
      uint32_t mark = it->mark;
      pending_.erase(it);
      if (nfq_set_verdict2(qh_, id, NF_REPEAT, mark | bitMask(),
                           static_cast<uint32_t>(packet.size()), packet.data()) < 0) {
        return osError(errno);
      }
      return {};
    }
  }
  return inject(out_fd_, packet);
}

core::Error NfqHandle::Shutdown() {
  std::lock_guard lk(mu_);
  if (closed_) return MakeSysError(ErrInvalidHandle, "дескриптор закрыт");
  if (!shut_.exchange(true)) {
    uint64_t one = 1;
    if (write(efd_, &one, sizeof one) < 0) {
      // The counter cannot overflow with one write; nothing to do.
    }
  }
  dropPendingLocked();
  return {};
}

core::Error NfqHandle::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
  }
  if (efd_ >= 0) (void)Shutdown();
  std::lock_guard rl(recv_mu_);  // the receiver has left
  core::Error err;
  if (rule_added_) {
    // 1. No new packets: the rule goes first.
    {
      RuleLock lk(opts_.lock_path);
      Rules rules(ipt_, opts_.chain, ns_fd_, ns_ino_);
      err = rules.remove(tag_);
    }
    rule_added_ = false;
    // 2. Packets already queued were never received: pass them on to the rest of the chain.
    {
      std::lock_guard lk(mu_);
      draining_ = true;
    }
    for (;;) {
      ssize_t n = recv(fd_, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      nfq_handle_packet(h_, reinterpret_cast<char*>(rbuf_.data()), static_cast<int>(n));
    }
  }
  {
    std::lock_guard rl(registry().mu);
    registry().live.erase(this);
  }
  // 3. Release the queue and the sockets.
  std::lock_guard lk(mu_);
  dropPendingLocked();
  closed_ = true;
  closeFds();
  return err;
}

void NfqHandle::closeFds() {
  if (qh_) nfq_destroy_queue(qh_);
  qh_ = nullptr;
  if (h_) nfq_close(h_);
  h_ = nullptr;
  fd_ = -1;
  for (int* fd : {&efd_, &in_fd_, &out_fd_, &ns_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

class NfqDriver : public Driver {
 public:
  explicit NfqDriver(NfqueueOptions o) : opts_(std::move(o)) {}

  core::Result<std::unique_ptr<Handle>> Open(std::string_view filter_text, uint32_t layer,
                                             int16_t priority, uint64_t flags) override {
    if (auto e = detail::CheckOpenArgs(layer, flags)) return core::Fail(e);
    auto prog = detail::CompileForOpen(filter_text, layer);
    if (!prog) return core::Fail(prog.error());
    std::string ipt = core::FindProgram(opts_.iptables.empty() ? "iptables" : opts_.iptables);
    if (ipt.empty()) {
      std::string what = opts_.iptables.empty()
                             ? std::string("программа iptables")
                             : fmt::format("программа iptables {}", core::quote(opts_.iptables));
      return core::Fail(core::Errorf("не найдена {}: {}", what, osError(ENOENT)));
    }
    auto h = std::make_unique<NfqHandle>(opts_, ipt, std::move(*prog), priority);
    if (auto e = h->open()) return core::Fail(e);  // the destructor undoes what was done
    // Registered only now, with the rule lock released: the exit handler takes the registry
    // lock first and the rule lock second, and so must everyone else.
    {
      std::lock_guard rl(registry().mu);
      registry().live.insert(h.get());
    }
    return std::unique_ptr<Handle>(std::move(h));
  }

  uint32_t BypassMark() const override { return kNfqueueMarkMask; }
  core::Error CheckElevated() override {
    cap_t caps = cap_get_proc();
    if (!caps) return osError(errno);
    cap_flag_value_t admin = CAP_CLEAR, raw = CAP_CLEAR;
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &admin);
    cap_get_flag(caps, CAP_NET_RAW, CAP_EFFECTIVE, &raw);
    cap_free(caps);
    if (admin == CAP_SET && raw == CAP_SET) return {};
    return MakeSysError(ErrAccessDenied, "у процесса нет прав CAP_NET_ADMIN и CAP_NET_RAW");
  }

 private:
  NfqueueOptions opts_;
};

}  // namespace

std::unique_ptr<Driver> NewNfqueueDriver(NfqueueOptions opts) {
  return std::make_unique<NfqDriver>(std::move(opts));
}

Driver& SystemDriver() {
  static std::unique_ptr<Driver> d = NewNfqueueDriver();
  return *d;
}

}  // namespace vb::windivert
