// The packet-mark bits the Linux driver borrows. A handle passes a packet on by setting its own
// bit in the packet's mark; the chain clears those bits again before the packet goes on. Other
// software routes and filters by marks too (VPN clients mark their own sockets, policy routing
// matches fwmark values), so the bits are chosen where nobody else looks:
//
//   auto uses = marksInUse(ipt);     // ip rules, iptables and nftables rules of this namespace
//   uint32_t bits = chooseMarks(uses);
//   uint32_t b = nthMark(bits, 0);   // the first handle's bit
//
// The choice is made once per namespace, when the chain is created, and written into the chain
// itself, so every handle and every process agrees on it while the chain exists.
//
// Thread safety: pure functions, except marksInUse, which reads the calling thread's namespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vb::windivert::nfq {

// One mark another rule compares or sets: the bits it looks at and the value they must have.
struct MarkUse {
  uint32_t Value = 0;
  uint32_t Mask = 0xFFFFFFFFu;
  bool operator==(const MarkUse&) const = default;
};

// How many bits the driver borrows: one per handle of a namespace.
inline constexpr int kMarkBits = 8;
// The bits used when nothing else is known, and by chains made before the bits were chosen.
inline constexpr uint32_t kDefaultMarks = 0xFF000000u;

// Marks named in a rule listing (ip rule, iptables-save, nft list ruleset): every hexadecimal
// number that follows a word ending in "mark", with its "/mask" when given.
std::vector<MarkUse> parseMarkUses(std::string_view listing);

// The marks of this namespace's routing rules (both families) and firewall rules. Programs that
// are missing just add nothing.
std::vector<MarkUse> marksInUse(const std::string& iptables);

// kMarkBits bits, highest first, preferring bits no rule looks at, then bits no rule wants set
// (a packet of such a rule has them clear, and gets them back clear), then any.
uint32_t chooseMarks(const std::vector<MarkUse>& uses);

// The i-th set bit of `bits` from the top (0 = highest); 0 when there is none.
uint32_t nthMark(uint32_t bits, int i);

}  // namespace vb::windivert::nfq
