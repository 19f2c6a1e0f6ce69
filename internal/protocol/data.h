// The data payload of a TypeData datagram: the flow (far end's IPv4 address and port, the game
// socket's local port) followed by the UDP payload unchanged; and Routable, the test of whether
// a destination may be sent through a relay at all.
// Thread safety: pure functions; no shared mutable state.
#pragma once

#include "internal/core/error.h"
#include "internal/net/addr.h"
#include "internal/protocol/codec.h"

namespace vb::protocol {

struct Flow {
  net::AddrPort Remote;
  uint16_t LocalPort = 0;
  auto operator<=>(const Flow&) const = default;
};

inline constexpr size_t FlowPrefixSize = 8;

// Appends the 8-byte flow prefix and the payload. IPv4 flows only (an IPv4-mapped remote is
// unmapped first).
void AppendData(Bytes& dst, const Flow& f, View payload);

struct Data {
  protocol::Flow Flow;
  View Payload;  // a view into the parsed bytes
};
core::Result<Data> ParseData(View b);

// Whether a destination may be tunnelled: plain IPv4, global unicast, not private, and in none
// of the reserved networks.
bool Routable(const net::Addr& a);

// The nine reserved prefixes, in their documented order.
const std::vector<net::Prefix>& ReservedNetworks();

}  // namespace vb::protocol
