// TCPRedirect: a game's TCP connections turned around at the packet level and delivered to a
// local proxy, which carries each one as an encrypted stream through the exit.
//
//   game L:lp → server S:sp   becomes   S:lp → L:P   (reaches the proxy)
//   proxy L:P → S:lp          becomes   S:sp → L:lp  (reaches the game)
//
// The NAT table remembers sp for every (S, lp) the game opened while redirection was on; packets
// of connections it does not know pass unchanged, so older connections and other programs are
// never touched.
//
//   TCPRedirect r(cfg);
//   r.Start(runCtx);     // listener, firewall rule, diversion handle, three threads
//   r.Stop();            // resets the game's connections, removes the rule, joins; final
//
// Thread safety: every method may be called from any thread. The lock guards only the running
// state; the slow steps (iptables, the handle, the reset grace, joins) run outside it, so
// Active and ProxyPort answer at once while redirection starts or stops. Start after Stop does
// nothing. Stop waits for a Start in progress to finish.
#pragma once

#include "internal/capture/nat.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/net/addr.h"
#include "internal/net/conn.h"
#include "internal/windivert/windivert.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vb::capture {

class StreamDialer;

struct RedirectConfig {
  windivert::Driver* Driver = nullptr;  // not owned
  const core::Clock* Clock = nullptr;   // not owned
  core::Logger Logger;
  StreamDialer* Streams = nullptr;  // not owned
  std::vector<net::AddrPort> Exclude;
  int16_t Priority = 0;
  // Whether a new connection from this local port belongs to a selected program.
  std::function<bool(const net::AddrPort& local, const net::AddrPort& remote)> IsGame;
  std::function<core::Error(uint16_t proxyPort)> AllowProxyInFirewall;
  std::function<void(uint16_t proxyPort)> RemoveProxyFromFirewall;
  // How long the redirect loop keeps running after the proxy reset live connections, so the
  // resets reach the games translated. Real time: the packets are real.
  core::Duration ResetGrace = std::chrono::milliseconds(200);
};

class TCPRedirect {
 public:
  explicit TCPRedirect(RedirectConfig cfg);
  ~TCPRedirect();
  TCPRedirect(const TCPRedirect&) = delete;
  TCPRedirect& operator=(const TCPRedirect&) = delete;

  // Starts redirection for the life of ctx; nothing when it runs already or was stopped.
  core::Error Start(const core::Context& ctx);
  void Stop();

  int Active() const;
  // The proxy's listening port while redirection runs (0 otherwise).
  uint16_t ProxyPort() const;
  // The NAT table while redirection runs.
  std::shared_ptr<natTable> NAT() const;

 private:
  class proxy;
  struct running {
    std::unique_ptr<windivert::Handle> Handle;
    std::shared_ptr<proxy> Prx;
    std::shared_ptr<natTable> NAT;
    core::CancelFunc Cancel;
    std::vector<std::jthread> Threads;
  };

  void run(core::Context ctx, windivert::Handle* h, std::shared_ptr<natTable> nat,
           uint16_t proxyPort);
  void janitor(core::Context ctx, std::shared_ptr<natTable> nat);
  bool redirect(std::span<uint8_t> pkt, windivert::Address& addr, core::TimePoint now,
                natTable& nat, uint16_t proxyPort);
  // The slow part of stopping, on a state already taken out from under the lock.
  void teardown(running r);

  RedirectConfig cfg_;

  mutable std::mutex mu_;
  std::condition_variable startDone_;
  bool starting_ = false;         // guarded by mu_
  bool stopped_ = false;          // guarded by mu_
  std::unique_ptr<running> run_;  // guarded by mu_
};

}  // namespace vb::capture
