// ExitProbe: tells whether each exit of the routes file is up, by talking to it the way a
// client does. Every round it mints a ticket for itself (under the same secret as the users'
// tickets, for an account no user has), opens a session at each exit with that ticket and
// sends a ping; an exit whose pong opens under the ticket's key is marked answered in the
// RouteTable, which serves a route as online while its exit answered lately.
//
//   backend::ExitProbe probe({.Routes = &table, .Keyring = ring, .Log = log});
//   ...                      // rounds run on a thread of its own, the first one at once
//   probe.Stop();            // or the destructor: the round in progress is cut short
//
// Thread safety: Stop may be called from any thread.
#pragma once

#include "internal/backend/routes.h"
#include "internal/core/logger.h"
#include "internal/ticket/ticket.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vb::backend {

// The account the probe's own tickets name; user ids of accounts start at 1.
inline constexpr uint64_t ProbeUserID = 0;

struct ExitProbeOptions {
  RouteTable* Routes = nullptr;
  std::shared_ptr<const ticket::Keyring> Keyring = nullptr;
  core::Logger Log;
  std::chrono::milliseconds Every{30000};  // one round per this long
  std::chrono::milliseconds Wait{3000};    // how long a round waits for the pongs
  std::function<int64_t()> Now = nullptr;  // Unix seconds; the system clock when empty
};

class ExitProbe {
 public:
  explicit ExitProbe(ExitProbeOptions opts);
  ~ExitProbe();
  ExitProbe(const ExitProbe&) = delete;
  ExitProbe& operator=(const ExitProbe&) = delete;

  void Stop();
  // Rounds finished so far.
  uint64_t Rounds() const;

 private:
  void run(std::stop_token st);
  void round(std::stop_token st);
  int64_t now() const;

  ExitProbeOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t rounds_ = 0;                    // guarded by mu_
  std::map<std::string, bool> answering_;  // the probe thread's own: each exit's last answer
  std::jthread thread_;
};

}  // namespace vb::backend
