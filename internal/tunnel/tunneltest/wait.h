// WaitFor: polls a condition that another thread makes true (a relay's counter, a received
// datagram), for tests of the tunnel and the relay. Gives up after `limit` so a broken peer
// fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vb::tunnel::tunneltest {

inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vb::tunnel::tunneltest
