// What starts a boost session, what it captures, its second exit and its statistics — and the
// small interface through which the controller drives a session (real or fake in tests).
//
// Thread safety: the records are plain values. A BoostSession's methods may be called from any
// thread while it runs.
#pragma once

#include "internal/core/error.h"
#include "internal/core/logger.h"
#include "internal/net/addr.h"
#include "internal/protocol/credentials.h"
#include "internal/tunnel/path_config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vb::booster {

struct Targets {
  std::vector<std::string> Processes;  // game executables or path tails
  bool TCP = false;                    // also redirect the game processes' TCP
  std::vector<std::string> Apps;       // applications: UDP and TCP always tunnelled
  bool operator==(const Targets&) const = default;
};

struct Split {
  std::string PSK;  // the second exit's own key; the ticket is shared with the first
  std::vector<tunnel::PathConfig> Paths;
  std::vector<net::Prefix> Only;
  std::vector<net::Prefix> Except;
  bool operator==(const Split&) const = default;
};

struct StartConfig {
  protocol::Credentials Credentials;  // the exit's PSK, and the ticket when there is one
  tunnel::Mode Mode = tunnel::ModeDuplicate;
  std::vector<tunnel::PathConfig> Paths;
  booster::Targets Targets;
  std::optional<core::Logger> Logger;  // none: the process default
  int16_t Priority = 0;
  net::AddrPort DNS;  // invalid address: DNS diversion off
  std::vector<net::Prefix> Only;
  std::vector<net::Prefix> Except;
  std::optional<booster::Split> Split;
  // How often a CPU is kept awake while game traffic flows (capture::CaptureConfig); none: the
  // capture's default.
  std::optional<core::Duration> KeepAwake;
  // How long no path may answer before the session is stranded; 0: the tunnel's default.
  core::Duration DeadAfter{0};
  // Told when the session becomes stranded and when that ends (tunnel::Config::OnStranded);
  // runs on a tunnel thread and must not block.
  std::function<void(bool stranded, core::Duration lasted)> OnStranded;
};

struct Snapshot {
  std::vector<tunnel::PathStats> Paths;
  uint64_t TxPackets = 0;
  uint64_t RxPackets = 0;
  int GamePorts = 0;
  int TCPConns = 0;
  std::chrono::nanoseconds Uptime{0};
  bool Stranded = false;  // no path has answered for the session's DeadAfter
};

// A running boost session as the controller sees it.
class BoostSession {
 public:
  virtual ~BoostSession() = default;
  // Stops and waits; returns the session's error. Repeated calls return the same result.
  virtual core::Error Stop() = 0;
  // True once the session has ended (by Stop or by itself).
  virtual bool Done() const = 0;
  // The session's error; meaningful once Done() is true.
  virtual core::Error Err() const = 0;
  virtual core::Error SetTargets(const Targets& t) = 0;
  virtual core::Error SetCredentials(const protocol::Credentials& c) = 0;
  virtual booster::Snapshot GetSnapshot() const = 0;
};

// Starts a session; the controller is given one of these (the real Start, or a fake in tests).
using Starter = std::function<core::Result<std::shared_ptr<BoostSession>>(StartConfig)>;

}  // namespace vb::booster
