// Letting the redirected connections reach the local proxy through a host firewall.
//
// Redirected packets arrive inbound from the game server's address to the proxy's port, so an
// INPUT policy that drops unsolicited inbound TCP (ufw, firewalld in iptables mode, a hand-made
// ruleset) would drop them. When the INPUT chain has no rules and accepts by default there is no
// firewall to open and nothing is touched. Otherwise an accept rule for the proxy port goes into
// our own chain "VORNA-TCP" (commented "Vorna Booster TCP"), jumped to from the top of INPUT; the
// rule of a port is replaced, never duplicated, and removed when redirection stops. Rules left
// by a run that crashed (their port has no listener any more) are removed at the next start.
// Thread safety: callable from any thread; iptables -w serialises with other users.
#pragma once

#include "internal/core/error.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vb::capture {

core::Error allowProxyInFirewall(uint16_t port);
void removeProxyFromFirewall(uint16_t port);

// The ports of our rules in an "iptables -S VORNA-TCP" listing that no socket listens on.
std::vector<uint16_t> staleProxyPorts(const std::string& listing,
                                      const std::set<uint16_t>& listening);

}  // namespace vb::capture
