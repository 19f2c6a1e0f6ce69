/*
 * Builds the filter strings that choose which outbound IPv4 packets are diverted. Both functions
 * start from fixed direction and protocol terms, add the private range test, then append one
 * clause per excluded endpoint.
 */
#include "internal/capture/filters.h"

#include <fmt/format.h>

namespace vb::capture {

namespace {

// Private, shared, link-local and multicast destinations never leave through the exit.
const char* kPrivateRanges =
    "(ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255) and "
    "(ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255) and "
    "(ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255) and "
    "(ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255) and "
    "(ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255) and ip.DstAddr < 224.0.0.0";

}  // namespace

std::string udpFilter(bool dnsOn, const std::vector<net::AddrPort>& exclude) {
  std::string f = "outbound and !loopback and ip and udp";
  if (dnsOn) {
    // The outer parentheses keep the "or" local: port 53 skips only the range test, while the
    // terms before it and the exclusions after it still apply.
    f += fmt::format(" and (udp.DstPort == 53 or ({}))", kPrivateRanges);
  } else {
    f += fmt::format(" and udp.DstPort != 53 and {}", kPrivateRanges);
  }
  for (const auto& e : exclude) {
    f += fmt::format(" and (ip.DstAddr != {} or udp.DstPort != {})", e.addr.Unmap().ToString(),
                     e.port);
  }
  return f;
}

std::string tcpFilter(const std::vector<net::AddrPort>& exclude) {
  std::string f = fmt::format("outbound and !loopback and ip and tcp and {}", kPrivateRanges);
  for (const auto& e : exclude) {
    f += fmt::format(" and (ip.DstAddr != {} or tcp.DstPort != {})", e.addr.Unmap().ToString(),
                     e.port);
  }
  return f;
}

}  // namespace vb::capture
