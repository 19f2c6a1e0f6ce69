// Capturer: the packet engine of one boost session. It diverts the machine's outbound IPv4 UDP
// through a diversion handle, hands the selected processes' packets to the tunnel with their
// Flow and sends everything else on unchanged; tunnel replies are rebuilt into IPv4/UDP packets
// and injected inbound as if the game server had answered. The same object carries the DNS
// branch (queries resolved through the exit, AAAA answered locally, direct fallback) and the TCP
// redirection into the local proxy, whose connections travel as encrypted streams.
//
//   auto c = Capturer::New(cfg);          // opens the UDP handle; nothing diverted until Run
//   std::jthread t([&] { c->Run(ctx, tunnel); });
//   c->Inject(flow, payload);              // from the tunnel's receive threads
//   cancel(); t.join(); c->Close();
//
// Platform seams: the diversion driver, the clock, the socket tables and processes (owners.h)
// and our own pid come from the config, so unit tests run on the in-memory driver with
// fake owners and a fake clock.
//
// Thread safety: Run on one thread; Inject from any number of threads; SetProcesses,
// ActivePorts and ActiveTCP from any thread. Close after Run has returned. Buffers passed to
// Tunnel::Send and to Inject are borrowed for the duration of the call.
#pragma once

#include "internal/capture/awake.h"
#include "internal/capture/filters.h"
#include "internal/capture/nat.h"
#include "internal/capture/owners.h"
#include "internal/capture/redirect.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/net/addr.h"
#include "internal/net/conn.h"
#include "internal/protocol/data.h"
#include "internal/windivert/windivert.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vb::capture {

// What the capturer sends game packets and DNS queries into. Send must have consumed (sealed or
// copied) the payload before it returns: the buffer is reused for the next packet. It is called
// from the capture loop and from the owner thread (the first packets of a new game port), at
// times both at once.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual core::Error Send(const protocol::Flow& f, std::span<const uint8_t> payload) = 0;
};

// Opens TCP streams through the exit.
class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  virtual core::Result<std::unique_ptr<net::Conn>> DialStream(const core::Context& ctx,
                                                              const net::AddrPort& dst) = 0;
};

// The process lacks the rights packet capture needs.
extern const core::Error ErrNotElevated;
extern const core::Error ErrNeedStreams;  // "для перехвата TCP нужен Streams"

struct CaptureConfig {
  std::vector<std::string> Processes;
  std::vector<net::AddrPort> Exclude;  // relay endpoints: never captured
  std::vector<std::string> TCPProcesses;
  StreamDialer* Streams = nullptr;  // not owned; must outlive the capturer
  std::optional<core::Logger> Logger;
  int16_t Priority = 0;
  net::AddrPort DNS;  // invalid: DNS not diverted
  std::vector<net::Prefix> Only;
  std::vector<net::Prefix> Except;

  // Platform seams; empty means the real thing.
  windivert::Driver* Driver = nullptr;
  const core::Clock* Clock = nullptr;
  SocketSource* Sockets = nullptr;  // socket tables and processes; not owned
  uint32_t SelfPID = 0;             // 0: this process
  // Opening the host firewall for the proxy port (firewall.h); tests pass no-ops.
  std::function<core::Error(uint16_t proxyPort)> AllowProxyInFirewall;
  std::function<void(uint16_t proxyPort)> RemoveProxyFromFirewall;
  // How long TCP redirection outlives the reset of live connections (redirect.h).
  core::Duration TCPResetGrace = std::chrono::milliseconds(200);
  // How often a CPU is woken while game traffic flows, so that the next packet or reply does
  // not wait for it to leave deep idle (awake.h); zero: never.
  core::Duration KeepAwake = std::chrono::microseconds(100);
};

class Capturer {
 public:
  static core::Result<std::unique_ptr<Capturer>> New(CaptureConfig cfg);
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  core::Error SetProcesses(const std::vector<std::string>& udp,
                           const std::vector<std::string>& tcp);
  // Blocks until ctx ends (no error) or receiving fails ("приём пакетов: …").
  core::Error Run(const core::Context& ctx, Tunnel& tun);
  // Waits until Run is receiving (a handle reads its queue only from then on, and lets packets
  // past before) or has ended; false when `limit` passed first.
  bool WaitRunning(std::chrono::milliseconds limit) const;
  void Inject(const protocol::Flow& f, std::span<const uint8_t> payload);
  int ActivePorts() const;
  int ActiveTCP() const;
  core::Error Close();

  // The proxy's listening port while TCP is redirected (0 otherwise); for tests.
  uint16_t ProxyPort() const;
  // The NAT table while TCP is redirected; for tests.
  std::shared_ptr<natTable> NAT() const;
  // Whether a port's packets are waiting for the owner thread's answer; for tests.
  bool Deciding(uint16_t port) const;

 private:
  // A packet of a port being decided, kept (a copy) until the answer is in.
  struct heldPacket {
    std::vector<uint8_t> data;
    windivert::Address addr{};
  };
  struct portEntry {
    bool game = false;
    core::TimePoint checked{};  // zero: decide anew
    net::Addr localIP;
    windivert::Address addr{};
    bool hasAddr = false;
    bool rechecking = false;  // the owner thread has been asked to decide it again
    // The owner thread is deciding the port for the first time (or anew after SetProcesses):
    // its packets wait in `held`, in order, and leave by the answer.
    bool deciding = false;
    std::vector<heldPacket> held;
  };
  // What the capture loop does with a packet.
  enum class portVerdict { pass, tunnel, held };
  // A port to decide for its waiting packets, with the first packet's ends.
  struct firstLookUp {
    uint16_t port;
    Peers conn;
  };
  struct dnsEntry {
    net::AddrPort orig;
    net::Addr localIP;
    windivert::Address addr{};
    core::TimePoint at{};
  };
  explicit Capturer(CaptureConfig cfg);

  // true when the packet was consumed.
  bool divert(std::span<uint8_t> pkt, const windivert::Address& addr, Tunnel& tun);
  bool divertDNS(const struct UDP4& u, const windivert::Address& addr, Tunnel& tun);
  // By the port's decision; a port without one holds the packet (deferred in the handle, a copy
  // in its entry) and asks the owner thread.
  portVerdict judgePort(uint16_t port, std::span<const uint8_t> pkt, const net::Addr& src,
                        const net::AddrPort& dst, const windivert::Address& addr);
  bool recordLocked(portEntry& e, const net::Addr& src, const windivert::Address& addr);
  // Decides a UDP port from its owner and stores the decision; takes ownersMu_, then mu_. For a
  // port whose packets wait (`listing` Bounded) the process list is read at most every
  // ownerIndex::kListGap; an answer that needed a fresher one is asked again as a recheck.
  // `conn`: the ends of the packet that asked.
  bool decideUDP(uint16_t port, core::TimePoint now, ownerIndex::Listing listing,
                 const Peers& conn);
  // Decides a port whose packets wait, then lets them go by the answer, in order.
  void decideHeld(const firstLookUp& l);
  // The owner thread: decides the ports whose packets wait (first), and again those whose
  // decisions have aged, so that the capture loop never waits on a look-up: it keeps the last
  // answer meanwhile, or holds a new port's packets aside and goes on with the next packet.
  // Between packets it meets new processes.
  void recheckLoop(std::stop_token st);
  void injectUDP(const net::AddrPort& src, const net::AddrPort& dst, windivert::Address addr,
                 std::span<const uint8_t> payload);
  void injectDNSAnswer(const protocol::Flow& f, std::span<const uint8_t> payload);

  // Starts TCP redirection when TCP programs are selected and Run has begun.
  core::Error syncTCP();
  bool isGameTCP(const net::AddrPort& local, const net::AddrPort& remote);

  CaptureConfig cfg_;
  windivert::Driver* driver_;
  const core::Clock* clock_;
  core::Logger log_;
  uint32_t self_;
  bool dnsOn_;
  std::unique_ptr<windivert::Handle> udp_;
  std::atomic<uint32_t> ipID_{0};
  awakeKeeper awake_;  // ticks while Run runs and game packets flow

  mutable std::mutex mu_;
  // Replaced whole, never changed in place, so a decision can use a list without holding mu_.
  std::shared_ptr<const NameSet> procs_;     // guarded by mu_
  std::shared_ptr<const NameSet> tcpProcs_;  // guarded by mu_
  std::map<uint16_t, portEntry> ports_;      // guarded by mu_
  // The owner look-up has a lock of its own, never taken while mu_ is held: a look-up holds up
  // only the packet that waits for it, never a known port's packets or a reply.
  std::mutex ownersMu_;
  ownerIndex owners_;  // guarded by ownersMu_
  std::mutex recheckMu_;
  std::condition_variable_any recheckCv_;
  // Guarded by recheckMu_: ports for the owner thread, with the ends of the packet that asked
  // (the kernel then finds the socket at once instead of walking its whole table).
  std::map<uint16_t, Peers> recheck_;
  std::vector<firstLookUp> firsts_;    // guarded by recheckMu_: ports whose packets wait
  size_t heldCount_ = 0;               // guarded by mu_: packets in every portEntry::held
  Tunnel* tun_ = nullptr;              // Run's tunnel, set before the owner thread starts
  std::jthread rechecker_;             // runs while Run runs
  std::map<uint16_t, dnsEntry> dnsQ_;  // guarded by mu_
  core::TimePoint dnsWait_{};          // guarded by mu_; zero = unset
  core::TimePoint dnsBypass_{};        // guarded by mu_

  std::optional<core::Context> runCtx_;  // guarded by mu_; set while Run runs
  std::unique_ptr<TCPRedirect> tcp_;     // created in the constructor, never replaced

  mutable std::mutex runningMu_;
  mutable std::condition_variable runningCv_;
  bool running_ = false;  // guarded by runningMu_; Run has reached its loop (or ended)
};

}  // namespace vb::capture
