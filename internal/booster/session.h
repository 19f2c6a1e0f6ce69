// Session: one running boost — a tunnel client to one exit, a capturer that feeds it the
// selected processes' traffic and injects the replies, and optionally a second session to
// another exit for split routing. Stops by itself when its capturer fails; Done() tells.
//
//   auto s = Session::Start(cfg);        // returns once everything runs
//   s->SetTargets(t); s->SetCredentials(c); s->GetSnapshot();
//   s->Stop();                            // cancels, waits, returns the session's error
//
// The capture driver is the caller's choice (Driver; empty = the system's), so tests run the
// whole session on the in-memory driver.
// Thread safety: every method may be called from any thread while the session runs; the
// session holds no lock of its own beyond what guards the second exit's pointer.
#pragma once

#include "internal/booster/types.h"
#include "internal/capture/capturer.h"
#include "internal/tunnel/client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace vb::booster {

// Test and platform seams applied to the capturers a session creates.
struct CaptureSeams {
  windivert::Driver* Driver = nullptr;
  capture::SocketSource* Sockets = nullptr;  // not owned
  std::function<core::Error(uint16_t)> AllowProxyInFirewall;
  std::function<void(uint16_t)> RemoveProxyFromFirewall;
};

class Session : public BoostSession {
 public:
  static core::Result<std::shared_ptr<Session>> Start(StartConfig cfg, CaptureSeams seams = {});
  ~Session() override;

  core::Error Stop() override;
  bool Done() const override;
  core::Error Err() const override;
  core::Error SetTargets(const Targets& t) override;
  core::Error SetCredentials(const protocol::Credentials& c) override;
  booster::Snapshot GetSnapshot() const override;

  // Blocks until the session has ended.
  void WaitDone() const;
  // Whether a second exit runs (for tests and the journal).
  bool HasSplit() const;

 private:
  class tunnelLink;
  Session() = default;
  void run();
  booster::Snapshot snapshotLocked() const;

  core::Logger log_;
  // tun_ is released (its sockets closed) when the session ends; the figures it last had are
  // kept in final_. mu_ guards tun_ after Start and final_.
  mutable std::mutex mu_;
  std::unique_ptr<tunnel::Client> tun_;
  booster::Snapshot final_;
  std::unique_ptr<tunnelLink> link_;
  std::unique_ptr<capture::Capturer> capt_;
  std::shared_ptr<Session> split_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::TimePoint started_{};
  core::Context done_;  // cancelled when the session has fully stopped
  core::CancelFunc closeDone_;
  core::Error err_;  // written once, before done_ closes
  std::jthread runner_;
  std::mutex stopMu_;  // serialises Stop's join of the runner
};

// The starter the controller uses: real capture on the system driver.
Starter RealStarter();

}  // namespace vb::booster
