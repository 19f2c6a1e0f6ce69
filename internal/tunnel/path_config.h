// PathConfig, PathStats and Mode: the vocabulary shared by the tunnel client, the settings file
// (Server::Paths) and the controller's views. Kept apart from the client so that settings code
// does not pull in sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vb::tunnel {

// The sending mode. Its texts ("duplicate", "best") live in settings files, command lines and
// the page; they are read once where they enter (ParseMode) and written by ModeText.
enum Mode : uint8_t {
  ModeDuplicate,  // the default: every live path within 40 ms of the fastest
  ModeBest,       // the fastest live path only
};

// The mode a text names, exactly as ModeText writes it (case matters); none for any other text,
// the empty one included. Each edge words its own refusal or falls back to ModeDuplicate.
constexpr std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "duplicate") return ModeDuplicate;
  if (text == "best") return ModeBest;
  return std::nullopt;
}

constexpr std::string_view ModeText(Mode m) { return m == ModeBest ? "best" : "duplicate"; }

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
  bool InUse = false;  // the sending mode sends over it now (what Send would pick)
  bool operator==(const PathStats&) const = default;
};

}  // namespace vb::tunnel
