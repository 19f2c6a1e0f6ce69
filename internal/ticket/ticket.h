// Ticket: the decoded content of an access ticket. The client never builds or decodes one; it
// exists as the type a relay-side decoder would produce, and as the (zero on the client) ticket
// field of an accepted stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace vb::ticket {

struct Ticket {
  uint64_t UserID = 0;
  std::chrono::system_clock::time_point Issued;
  std::chrono::system_clock::time_point Expires;
  std::array<uint8_t, 32> Key{};
};

}  // namespace vb::ticket
