// PathConfig, PathStats and Mode: the vocabulary shared by the tunnel client, the settings file
// (Server::Paths) and the controller's views. Kept apart from the client so that settings code
// does not pull in sockets.
#pragma once

#include <chrono>
#include <string>

namespace vb::tunnel {

// "duplicate" (also when empty) or "best".
using Mode = std::string;
inline const Mode ModeDuplicate = "duplicate";
inline const Mode ModeBest = "best";

// One relay endpoint. JSON keys "name", "addr", "bind" (the last omitted when empty).
struct PathConfig {
  std::string Name;
  std::string Addr;  // host:port, resolved once, IPv4 only
  std::string Bind;  // local IP address to send from; empty for the system's choice
  bool operator==(const PathConfig&) const = default;
};

struct PathStats {
  std::string Name;
  std::string Addr;
  std::chrono::nanoseconds RTT{0};
  double Loss = 0;  // 0..1
  bool Alive = false;
  bool operator==(const PathStats&) const = default;
};

}  // namespace vb::tunnel
