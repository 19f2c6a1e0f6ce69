// UDPRelay: the datagram side of vorna-exit, in one of two roles.
//
// Exit: takes sealed datagrams from tunnel clients, keyed by their 64-bit session id. Each
// session has its own replay window and key (the PSK, or the key of the ticket it showed) and
// stays bound to the account that opened it: only a newer ticket of the same account renews
// its key, so nobody can redirect another user's answers by naming that user's session id;
// data is sent on to the flow's destination from one socket per (session, local port,
// destination), and every answer is sealed back to the client's latest address with the
// relay's own rising sequence numbers. Pings are answered with pongs.
//
// Forwarder: relays each client's datagrams unchanged to the exit from a socket of its own, and
// the exit's answers back to that client. It holds no keys.
//
//   relay::Config cfg;
//   cfg.Listen = *net::AddrPort::Parse("0.0.0.0:7000");
//   cfg.PSK = psk;
//   auto r = relay::UDPRelay::New(std::move(cfg));   // sockets bound
//   (*r)->Run(ctx);                                    // until ctx ends or Close
//
// Threads: Workers threads, each with its own listening socket on the same port (the kernel
// keeps each client address on one of them), its own epoll set and its own flow sockets.
// Sessions live in a table split into shards with a mutex each, and each session has its own
// mutex, so clients contend only with their own other paths; the per-datagram path allocates
// nothing (buffers belong to the worker and are reused).
//
// Security: a datagram that fails any check (length, magic and version, tag, session, replay
// window, ticket) is dropped and counted, never answered; destinations that are not Routable are
// refused unless AllowPrivate; sessions, flows per session and forwarder clients are capped, and
// so are the sessions and flows of each account and each client IP address (one flooding
// client holding valid credentials cannot starve another account).
// Keys and tickets are never logged.
//
// Thread safety: Close, GetStats and LocalAddr may be called from any thread; Run once.
#pragma once

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/net/addr.h"
#include "internal/protocol/codec.h"
#include "internal/ticket/ticket.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vb::relay {

struct TicketKey {
  protocol::Bytes Ticket;         // the ticket bytes as clients present them
  std::array<uint8_t, 32> Key{};  // the session key issued with it
  // The account the ticket belongs to; unset: an account of its own.
  std::optional<uint64_t> UserID = std::nullopt;
};

struct Config {
  net::AddrPort Listen;
  std::string PSK;  // empty: sessions without a ticket are refused
  std::vector<TicketKey> Tickets;
  // Set: any unexpired ticket sealed under one of these secrets opens a session for its user.
  std::optional<ticket::Keyring> TicketSecrets;
  bool AllowPrivate = false;               // let data reach non-routable destinations
  std::optional<net::AddrPort> ForwardTo;  // set: forwarder role
  core::Logger Log;
  const core::Clock* Clock = nullptr;  // none: the system clock
  int Workers = 0;                     // 0: one per CPU

  // A flow's socket is closed after this long without a datagram from the client on it.
  // Answers from the server do not keep it open, so a server cannot pin sockets forever.
  std::chrono::nanoseconds FlowIdle = std::chrono::seconds(60);
  // A session is forgotten after this long without an authenticated datagram (a running
  // client pings every second), once its flows are gone.
  std::chrono::nanoseconds SessionIdle = std::chrono::seconds(120);
  // A forwarder forgets a client address after this long without a datagram from it.
  std::chrono::nanoseconds ClientIdle = std::chrono::seconds(120);
  // A session opened or renewed by a sealed ticket carries data until the ticket's expiry plus
  // this grace (a renewal already on its way still lands), then nothing but a ticket of the
  // same account that lasts longer. Expiry is judged on this relay's clock alone.
  std::chrono::nanoseconds TicketGrace = std::chrono::seconds(30);
  // How often each worker looks for idle flows and sessions (also its longest sleep).
  std::chrono::milliseconds SweepEvery{1000};

  size_t MaxSessions = 16384;
  size_t MaxFlowsPerSession = 1024;
  size_t MaxClients = 16384;  // forwarder
  // Flow sockets in all; 0: what the descriptor limit leaves once the relay's own and the
  // stream relay's descriptors are set aside. When few are left, each worker closes its
  // flows idle longest (FlowEvictIdle at least) to make room.
  size_t MaxFlows = 0;
  std::chrono::nanoseconds FlowEvictIdle = std::chrono::seconds(2);
  // Fairness: no account (a ticket's user; the PSK, and each static ticket without a user,
  // count as one) and no client IP address holds more than this, and never more than a
  // quarter of MaxSessions or MaxFlows, so one of them cannot starve the others.
  size_t MaxSessionsPerAccount = 1024;
  size_t MaxFlowsPerAccount = 8192;
  size_t MaxSessionsPerAddr = 256;
  size_t MaxFlowsPerAddr = 4096;
};

// Counters since start. Drops are by reason; each dropped datagram is counted once.
struct Stats {
  uint64_t FromClients = 0, ToClients = 0, ToServers = 0, FromServers = 0;
  uint64_t DropMalformed = 0;  // too short, wrong magic or version, bad data payload, unknown type
  uint64_t DropAuth = 0;       // unknown session that does not open, or a tag that fails
  uint64_t DropReplay = 0;     // refused by the session's replay window
  uint64_t DropTicket = 0;     // ticket not configured or not verified, or the session's expired
  uint64_t DropRefused = 0;    // destination not routable
  uint64_t DropLimit = 0;      // a cap on sessions, flows or clients was reached
  uint64_t Evicted = 0;        // idle flows closed early to make room
  uint64_t DropIO = 0;         // a socket could not be opened or a write failed
  // Dropped by the kernel before the relay read them: a socket's receive queue was full (a
  // burst larger than the buffer while the worker was busy or off the CPU). Counted when the
  // socket's next datagram arrives.
  uint64_t DropOverflow = 0;
  uint64_t Sessions = 0, Flows = 0, Clients = 0;  // current
};

class UDPRelay {
 public:
  static core::Result<std::unique_ptr<UDPRelay>> New(Config cfg);
  ~UDPRelay();
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  // Serves until ctx ends or Close is called, then stops the workers and returns.
  core::Error Run(const core::Context& ctx);
  void Close();
  net::AddrPort LocalAddr() const;
  Stats GetStats() const;

  struct Impl;

 private:
  explicit UDPRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vb::relay
