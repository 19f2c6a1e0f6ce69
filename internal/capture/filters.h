// The diversion filters capture opens: outbound IPv4 UDP (and DNS when it goes through the
// exit) or TCP to public destinations, never to the relay endpoints the tunnel itself uses.
//
//   auto h = driver.Open(udpFilter(dnsOn, tunnel.RemoteAddrs()), windivert::LayerNetwork, 0, 0);
//
// Thread safety: pure functions.
#pragma once

#include "internal/net/addr.h"

#include <string>
#include <vector>

namespace vb::capture {

std::string udpFilter(bool dnsOn, const std::vector<net::AddrPort>& exclude);
std::string tcpFilter(const std::vector<net::AddrPort>& exclude);

}  // namespace vb::capture
