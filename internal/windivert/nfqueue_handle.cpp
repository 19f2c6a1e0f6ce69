// The handle of the Linux driver: one NFQUEUE queue read by this process, the rule that feeds
// it, and the raw sockets that inject. See nfqueue_linux.h for the rule layout and the
// verdicts; the rule side lives in nfqueue_rules.h.
#include "internal/windivert/nfqueue_handle.h"

#include "internal/windivert/internal.h"
#include "internal/windivert/nfqueue_marks.h"
#include "internal/windivert/nfqueue_rules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vb::windivert::nfq {

namespace {

using detail::openFailed;

// Kernel queue tuning: how many packets may wait for a verdict, and the socket buffer that
// carries them to us (64 KiB packets at most, so 8 MiB holds a full queue of large ones).
constexpr uint32_t kQueueMaxLen = 4096;
constexpr int kSocketBuffer = 8 << 20;
// Enough for one netlink message carrying a 64 KiB packet and its attributes.
constexpr size_t kNetlinkBuffer = 65536 + 4096;
constexpr int kQueueTries = 64;  // queue numbers tried when others are taken

std::atomic<uint32_t> nextSerial{1};

class NfqHandle;

// Rules of handles still open when the process exits normally are removed then. The
// registry is never destroyed, so a handle that outlives the exit handler can still close.
struct Registry {
  std::mutex Mu;
  std::set<NfqHandle*> Live;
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

// A missing piece of the system (iptables, the kernel queue) reaches the caller as it is; any
// other failure is an Open failure.
core::Error openError(const core::Error& e) { return isMissing(e) ? e : openFailed(e); }

core::Error noKernelQueue(int e) {
  return missing("очередь пакетов ядра (nfnetlink_queue)",
                 "загрузите модуль ядра: modprobe nfnetlink_queue", osError(e));
}

class NfqHandle : public Handle {
 public:
  NfqHandle(const NfqueueOptions& o, std::string iptables, filter::Program prog, int16_t prio,
            uint32_t marks)
      : opts_(o),
        ipt_(std::move(iptables)),
        prog_(std::move(prog)),
        prio_(prio),
        serial_(nextSerial.fetch_add(1)),
        marks_(marks),
        rbuf_(kNetlinkBuffer) {}

  ~NfqHandle() override { Close(); }

  core::Error open();

  core::Result<size_t> Recv(std::span<uint8_t> buf, Address& addr) override;
  core::Error Send(std::span<const uint8_t> packet, const Address& addr) override;
  core::Error Defer(const Address& addr) override;
  core::Error Drop(const Address& addr) override;
  core::Error Shutdown() override;
  core::Error Close() override;

  // Deletes this handle's rule (at exit, when Close never ran).
  void removeRuleAtExit() {
    if (!ruleAdded_) return;
    RuleLock lk(opts_.LockPath);
    Rules rules(ipt_, opts_.Chain, nsFd_, nsIno_);
    (void)rules.Remove(tag_);
    ruleAdded_ = false;
  }

 private:
  // The queue comes with each packet: packets can arrive while the queue is being bound or
  // unbound, when qh_ is not (or no longer) set.
  static int onPacketThunk(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data) {
    static_cast<NfqHandle*>(data)->onPacket(qh, nfa);
    return 0;
  }
  void onPacket(nfq_q_handle* qh, nfq_data* nfa);
  void passLocked(nfq_q_handle* qh, uint32_t id, uint32_t mark) {
    nfq_set_verdict2(qh, id, NF_REPEAT, mark | bitMask(), 0, nullptr);
  }
  // Drops the packets received and not passed on; deferred ones wait, unless `closing`: then
  // they are passed on, as nobody is left to decide them.
  void dropPendingLocked(bool closing) {
    if (qh_) {
      for (const auto& p : pending_) {
        if (!p.Deferred) {
          nfq_set_verdict(qh_, p.ID, NF_DROP, 0, nullptr);
        } else if (closing) {
          passLocked(qh_, p.ID, p.Mark);
        }
      }
    }
    std::erase_if(pending_, [&](const Pending& p) { return closing || !p.Deferred || !qh_; });
  }
  uint32_t bitMask() const { return nthMark(marks_, bit_); }
  core::Error setQueueRoom(uint32_t packets, bool open);
  core::Error openQueue();
  void releaseQueue();
  core::Error inject(int fd, std::span<const uint8_t> packet);
  void closeFds();

  struct Pending {
    uint32_t ID;
    uint32_t Mark;
    bool Deferred = false;
  };
  // The pending packet `addr` was received with; pending_.end() when there is none.
  std::vector<Pending>::iterator findPendingLocked(const Address& addr);

  NfqueueOptions opts_;
  std::string ipt_;
  filter::Program prog_;
  int16_t prio_;
  uint32_t serial_;
  uint32_t marks_;  // the chain's mark bits (the bits asked for until open() has read them)

  int nsFd_ = -1;
  ino_t nsIno_ = 0;
  nfq_handle* h_ = nullptr;
  nfq_q_handle* qh_ = nullptr;
  int fd_ = -1;     // netlink socket of the queue
  int efd_ = -1;    // eventfd that wakes Recv on Shutdown
  int inFd_ = -1;   // raw socket for inbound injection, bound to lo
  int outFd_ = -1;  // raw socket for fresh outbound packets, marked to skip every handle
  int queue_ = 0;
  int bit_ = 0;
  std::string tag_;
  bool ruleAdded_ = false;

  std::mutex recvMu_;          // one receiver at a time; Close waits on it
  std::vector<uint8_t> rbuf_;  // [recvMu_] netlink receive buffer
  // The queue has room from the first Recv until Shutdown [recvMu_]; without, the rule lets
  // packets through instead of holding them for a reader that is not there.
  bool bound_ = false;
  bool released_ = false;

  // Filled by the packet callback for the Recv in progress [recvMu_].
  std::span<uint8_t> curBuf_;
  Address* curAddr_ = nullptr;
  bool got_ = false;
  size_t gotLen_ = 0;
  core::Error gotErr_;

  std::mutex mu_;  // verdicts, qh_, pending_, shut_, closed_
  std::vector<Pending> pending_;
  std::atomic<bool> shut_{false};
  bool closed_ = false;
};

void Registry::atExit() {
  std::lock_guard lk(Mu);
  for (NfqHandle* h : Live) h->removeRuleAtExit();
}

core::Error NfqHandle::open() {
  nsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  nsIno_ = currentNetns();

  h_ = nfq_open();
  if (!h_) {
    int e = errno;
    if (e == EPERM || e == EACCES) return openFailed(osError(e));
    return noKernelQueue(e);
  }
  fd_ = nfq_fd(h_);
  efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd_ < 0) return openFailed(osError(errno));
  inFd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (inFd_ < 0) return openFailed(osError(errno));
  // SECURITY: inbound injection must only ever reach this machine's stack, never a wire.
  if (setsockopt(inFd_, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
    return openFailed(osError(errno));
  }
  outFd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (outFd_ < 0) return openFailed(osError(errno));

  RuleLock lk(opts_.LockPath);
  Rules rules(ipt_, opts_.Chain, nsFd_, nsIno_);
  // Whatever fails from here on, a chain we created for nothing goes away again.
  auto undo = [&](core::Error e) {
    (void)rules.RemoveChainIfUnused();
    return e;
  };
  auto marks = rules.Ensure(marks_);
  if (!marks) return undo(openError(marks.error()));
  marks_ = *marks;
  // Fresh packets we send carry every bit of the chain and skip all handles.
  if (setsockopt(outFd_, SOL_SOCKET, SO_MARK, &marks_, sizeof marks_) != 0) {
    return undo(openFailed(osError(errno)));
  }
  if (auto e = rules.CleanStale()) return undo(openError(e));
  auto l = rules.List();
  if (!l) return undo(openError(l.error()));

  std::set<int> queues, bits;
  int higher = 0;
  for (const auto& r : *l) {
    if (!r.Ours) continue;
    queues.insert(r.Queue);
    bits.insert(r.Bit);
    if (r.Prio >= prio_) ++higher;
  }
  const int maxHandles = std::popcount(marks_);
  bit_ = -1;
  for (int b = 0; b < maxHandles; ++b) {
    if (!bits.count(b)) {
      bit_ = b;
      break;
    }
  }
  if (bit_ < 0) {
    return undo(openFailed(MakeSysError(
        0, fmt::format("открыто слишком много дескрипторов (не больше {})", maxHandles), EMFILE)));
  }
  // Bind a queue number nobody uses, here or in another program.
  int q = opts_.FirstQueue;
  int tries = 0;
  for (; tries < kQueueTries; ++tries, ++q) {
    if (q > 65535) q = 1;
    if (queues.count(q)) continue;
    qh_ = nfq_create_queue(h_, static_cast<uint16_t>(q), &NfqHandle::onPacketThunk, this);
    if (qh_) break;
    int e = errno;
    if (e == EPERM || e == EACCES) return undo(openFailed(osError(e)));
    if (e != EBUSY && e != EEXIST) {
      return undo(noKernelQueue(e));
    }
  }
  if (!qh_) {
    return undo(openFailed(MakeSysError(0, "все очереди пакетов заняты", EBUSY)));
  }
  queue_ = q;
  nfnl_rcvbufsiz(nfq_nfnlh(h_), kSocketBuffer);
  int one = 1;
  setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
  // The queue takes no packet until the reader comes (openQueue): with no room the kernel
  // lets them through, so nothing waits through the rest of a start. Configured now, while no
  // rule feeds it: the library's configuration calls read the socket for their answer and would
  // swallow a packet that came first.
  // (Copy mode "none" would make the kernel drop what the rule sends; "meta" lets it through.)
  if (nfq_set_mode(qh_, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(qh_, 0) < 0) {
    return undo(openFailed(osError(errno)));
  }
  // Under overload (or with no room) the kernel lets packets through rather than dropping them:
  // traffic keeps flowing, only not diverted.
  nfq_set_queue_flags(qh_, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN);

  tag_ = fmt::format("{}{}:{}:{}:{}:{}", kTagPrefix, getpid(), processStart(getpid()), prio_,
                     queue_, bit_);
  uint32_t b = bitMask();
  // Rule 1 is the loopback exclusion; handles follow by priority, equal ones in open order.
  std::string pos = std::to_string(2 + higher);
  std::vector<std::string> rule = {"-I", opts_.Chain, pos};
  // Packets of other protocols never leave the kernel for a filter that cannot match them.
  if (uint8_t proto = prog_.RequiredProtocol()) {
    rule.insert(rule.end(), {"-p", std::to_string(proto)});
  }
  rule.insert(rule.end(), {"-m", "mark", "!", "--mark", fmt::format("{:#x}/{:#x}", b, b), "-m",
                           "comment", "--comment", tag_, "-j", "NFQUEUE", "--queue-num",
                           std::to_string(queue_), "--queue-bypass"});
  if (auto e = rules.Must(rule)) {
    return undo(openError(e));
  }
  ruleAdded_ = true;
  return {};
}

core::Error NfqHandle::setQueueRoom(uint32_t packets, bool open) {
  // Sent without asking for an answer, so nothing but the receive loop reads the socket (a
  // refusal arrives there as an error message, which it skips). The kernel applies it before
  // send returns.
  alignas(nlmsghdr) char buf[256];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, static_cast<uint32_t>(queue_));
  // Whole packets from the moment there is room (which also shows in
  // /proc/net/netfilter/nfnetlink_queue as copy mode 2).
  if (open) nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xFFFF);
  nfq_nlmsg_cfg_put_qmaxlen(nlh, packets);
  if (send(fd_, nlh, nlh->nlmsg_len, 0) < 0) return osError(errno);
  return {};
}

core::Error NfqHandle::openQueue() {
  if (auto e = setQueueRoom(kQueueMaxLen, true)) return openFailed(e);
  bound_ = true;
  return {};
}

void NfqHandle::releaseQueue() {
  if (!bound_ || released_) return;
  released_ = true;
  // New packets stop coming (a queue with no room lets them through), and those already queued,
  // all in the socket by now, are passed on: shut_ is set, so the callback passes everything.
  // From here on the queue holds nothing until Close removes the rule.
  (void)setQueueRoom(0, false);
  for (;;) {
    ssize_t n = recv(fd_, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nfq_handle_packet(h_, reinterpret_cast<char*>(rbuf_.data()), static_cast<int>(n));
  }
}

void NfqHandle::onPacket(nfq_q_handle* qh, nfq_data* nfa) {
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return;
  uint32_t id = ntohl(ph->packet_id);
  uint32_t mark = nfq_get_nfmark(nfa);
  unsigned char* data = nullptr;
  int len = nfq_get_payload(nfa, &data);
  std::lock_guard lk(mu_);
  if (shut_ || got_ || len <= 0 || !curAddr_) {
    passLocked(qh, id, mark);
    return;
  }
  Address a;
  a.Timestamp = std::chrono::steady_clock::now().time_since_epoch().count();
  a.SetOutbound(true);
  a.bits |= Address::kChecksumBits;  // the kernel completes checksums before queueing
  a.SetIfIdx(nfq_get_outdev(nfa));
  std::span<const uint8_t> pkt(data, static_cast<size_t>(len));
  if (!prog_.Eval(pkt, a)) {
    passLocked(qh, id, mark);
    return;
  }
  got_ = true;
  if (pkt.size() > curBuf_.size()) {
    passLocked(qh, id, mark);  // not lost: it goes on past this handle
    gotErr_ = MakeSysError(ErrInsufficientBuffer, "буфер меньше пакета");
    return;
  }
  std::memcpy(curBuf_.data(), pkt.data(), pkt.size());
  a.SetToken(static_cast<uint64_t>(serial_) << 32 | id);
  *curAddr_ = a;
  gotLen_ = pkt.size();
  pending_.push_back({id, mark});
}

core::Result<size_t> NfqHandle::Recv(std::span<uint8_t> buf, Address& addr) {
  std::lock_guard rl(recvMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return core::Fail(MakeSysError(ErrInvalidHandle, "дескриптор закрыт"));
    if (buf.empty()) return core::Fail(MakeSysError(0, "пустой буфер", EINVAL));
  }
  if (shut_) {
    releaseQueue();
    return core::Fail(MakeSysError(ErrNoData, "дескриптор остановлен"));
  }
  if (!bound_) {
    if (auto e = openQueue()) return core::Fail(e);
  }
  {
    std::lock_guard lk(mu_);
    dropPendingLocked(false);
    curBuf_ = buf;
    curAddr_ = &addr;
    got_ = false;
    gotLen_ = 0;
    gotErr_ = {};
  }
  auto finish = [&] {
    std::lock_guard lk(mu_);
    curAddr_ = nullptr;
    curBuf_ = {};
  };
  for (;;) {
    if (shut_) {
      finish();
      releaseQueue();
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
    curAddr_ = nullptr;
    curBuf_ = {};
    if (gotErr_) return core::Fail(gotErr_);
    return gotLen_;
  }
}

core::Error NfqHandle::inject(int fd, std::span<const uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) {
    return MakeSysError(0, "внедрять можно только пакеты IPv4", EINVAL);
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
  if (packet.empty()) return MakeSysError(0, "пустой пакет", EINVAL);
  if (!addr.Outbound()) return inject(inFd_, packet);
  auto it = findPendingLocked(addr);
  if (it != pending_.end()) {
    uint32_t id = it->ID, mark = it->Mark;
    pending_.erase(it);
    if (nfq_set_verdict2(qh_, id, NF_REPEAT, mark | bitMask(), static_cast<uint32_t>(packet.size()),
                         packet.data()) < 0) {
      return osError(errno);
    }
    return {};
  }
  return inject(outFd_, packet);
}

std::vector<NfqHandle::Pending>::iterator NfqHandle::findPendingLocked(const Address& addr) {
  uint64_t t = addr.Token();
  if ((t >> 32) != serial_) return pending_.end();
  uint32_t id = static_cast<uint32_t>(t);
  return std::find_if(pending_.begin(), pending_.end(),
                      [&](const Pending& p) { return p.ID == id; });
}

core::Error NfqHandle::Defer(const Address& addr) {
  std::lock_guard lk(mu_);
  auto it = findPendingLocked(addr);
  if (auto e = detail::HeldPacketError(closed_, shut_, it != pending_.end())) return e;
  it->Deferred = true;
  return {};
}

core::Error NfqHandle::Drop(const Address& addr) {
  std::lock_guard lk(mu_);
  auto it = findPendingLocked(addr);
  if (auto e = detail::HeldPacketError(closed_, shut_, it != pending_.end())) return e;
  uint32_t id = it->ID;
  pending_.erase(it);
  if (nfq_set_verdict(qh_, id, NF_DROP, 0, nullptr) < 0) return osError(errno);
  return {};
}

core::Error NfqHandle::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return MakeSysError(ErrInvalidHandle, "дескриптор закрыт");
    if (!shut_.exchange(true)) {
      uint64_t one = 1;
      if (write(efd_, &one, sizeof one) < 0) {
        // The counter cannot overflow with one write; nothing to do.
      }
    }
    dropPendingLocked(true);
  }
  // Release the queue now unless a receiver is inside Recv: it does so on its way out, woken
  // above. Either way nothing waits for the slow steps of stopping that follow.
  std::unique_lock rl(recvMu_, std::try_to_lock);
  if (rl) releaseQueue();
  return {};
}

core::Error NfqHandle::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
  }
  if (efd_ >= 0) (void)Shutdown();
  std::lock_guard rl(recvMu_);  // the receiver has left
  // 1. Whatever the queue holds is passed on and the queue unbound (if Shutdown could not).
  releaseQueue();
  // 2. The rule goes; unbound, it has held nothing meanwhile.
  core::Error err;
  if (ruleAdded_) {
    RuleLock lk(opts_.LockPath);
    Rules rules(ipt_, opts_.Chain, nsFd_, nsIno_);
    err = rules.Remove(tag_);
    ruleAdded_ = false;
  }
  {
    std::lock_guard rl(registry().Mu);
    registry().Live.erase(this);
  }
  // 3. Release the queue and the sockets; the queue outside mu_, as its unbinding reads the
  // socket and could hand a packet to onPacket.
  nfq_q_handle* qh = nullptr;
  {
    std::lock_guard lk(mu_);
    dropPendingLocked(true);
    closed_ = true;
    std::swap(qh, qh_);
  }
  if (qh) nfq_destroy_queue(qh);
  std::lock_guard lk(mu_);
  closeFds();
  return err;
}

void NfqHandle::closeFds() {
  if (qh_) nfq_destroy_queue(qh_);
  qh_ = nullptr;
  if (h_) nfq_close(h_);
  h_ = nullptr;
  fd_ = -1;
  for (int* fd : {&efd_, &inFd_, &outFd_, &nsFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace

core::Result<std::unique_ptr<Handle>> openHandle(const NfqueueOptions& o, std::string iptables,
                                                 filter::Program prog, int16_t prio,
                                                 uint32_t marks) {
  auto h = std::make_unique<NfqHandle>(o, std::move(iptables), std::move(prog), prio, marks);
  if (auto e = h->open()) return core::Fail(e);  // the destructor undoes what was done
  // Registered only now, with the rule lock released: the exit handler takes the registry
  // lock first and the rule lock second, and so must everyone else.
  {
    std::lock_guard rl(registry().Mu);
    registry().Live.insert(h.get());
  }
  return std::unique_ptr<Handle>(std::move(h));
}

}  // namespace vb::windivert::nfq
