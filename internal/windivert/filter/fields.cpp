/*
 * Maps field names to their Field ids and value kinds. LookupField scans a constant table,
 * comparing names through EqualFold without regard to ASCII case, and returns the matching entry
 * or nothing. The ids it hands out are the ones ReadField switches on, so the table and that
 * switch have to change together.
 */
#include "internal/windivert/filter/fields.h"

#include <array>

namespace vb::windivert::filter {

namespace {

using K = FieldKind;
using F = Field;

// Flags are Number too, since ReadField gives them as 0 or 1; only the four source and destination
// addresses have an address kind. Names must stay distinct when case is ignored, because the first
// match wins and a later twin could not be reached.
constexpr std::array kFields = {
    FieldInfo{"zero", F::Zero, K::Number},
    FieldInfo{"inbound", F::Inbound, K::Number},
    FieldInfo{"outbound", F::Outbound, K::Number},
    FieldInfo{"loopback", F::Loopback, K::Number},
    FieldInfo{"impostor", F::Impostor, K::Number},
    FieldInfo{"fragment", F::Fragment, K::Number},
    FieldInfo{"ifIdx", F::IfIdx, K::Number},
    FieldInfo{"subIfIdx", F::SubIfIdx, K::Number},
    FieldInfo{"length", F::Length, K::Number},
    FieldInfo{"ip", F::IP, K::Number},
    FieldInfo{"ipv6", F::IPv6, K::Number},
    FieldInfo{"icmp", F::ICMP, K::Number},
    FieldInfo{"icmpv6", F::ICMPv6, K::Number},
    FieldInfo{"tcp", F::TCP, K::Number},
    FieldInfo{"udp", F::UDP, K::Number},
    FieldInfo{"ip.HdrLength", F::IPHdrLength, K::Number},
    FieldInfo{"ip.TOS", F::IPTOS, K::Number},
    FieldInfo{"ip.Length", F::IPLength, K::Number},
    FieldInfo{"ip.Id", F::IPId, K::Number},
    FieldInfo{"ip.DF", F::IPDF, K::Number},
    FieldInfo{"ip.MF", F::IPMF, K::Number},
    FieldInfo{"ip.FragOff", F::IPFragOff, K::Number},
    FieldInfo{"ip.TTL", F::IPTTL, K::Number},
    FieldInfo{"ip.Protocol", F::IPProtocol, K::Number},
    FieldInfo{"ip.Checksum", F::IPChecksum, K::Number},
    FieldInfo{"ip.SrcAddr", F::IPSrcAddr, K::Addr4},
    FieldInfo{"ip.DstAddr", F::IPDstAddr, K::Addr4},
    FieldInfo{"ipv6.TrafficClass", F::IPv6TrafficClass, K::Number},
    FieldInfo{"ipv6.FlowLabel", F::IPv6FlowLabel, K::Number},
    FieldInfo{"ipv6.Length", F::IPv6Length, K::Number},
    FieldInfo{"ipv6.NextHdr", F::IPv6NextHdr, K::Number},
    FieldInfo{"ipv6.HopLimit", F::IPv6HopLimit, K::Number},
    FieldInfo{"ipv6.SrcAddr", F::IPv6SrcAddr, K::Addr6},
    FieldInfo{"ipv6.DstAddr", F::IPv6DstAddr, K::Addr6},
    FieldInfo{"icmp.Type", F::ICMPType, K::Number},
    FieldInfo{"icmp.Code", F::ICMPCode, K::Number},
    FieldInfo{"icmp.Checksum", F::ICMPChecksum, K::Number},
    FieldInfo{"icmp.Body", F::ICMPBody, K::Number},
    FieldInfo{"icmpv6.Type", F::ICMPv6Type, K::Number},
    FieldInfo{"icmpv6.Code", F::ICMPv6Code, K::Number},
    FieldInfo{"icmpv6.Checksum", F::ICMPv6Checksum, K::Number},
    FieldInfo{"icmpv6.Body", F::ICMPv6Body, K::Number},
    FieldInfo{"tcp.SrcPort", F::TCPSrcPort, K::Number},
    FieldInfo{"tcp.DstPort", F::TCPDstPort, K::Number},
    FieldInfo{"tcp.SeqNum", F::TCPSeqNum, K::Number},
    FieldInfo{"tcp.AckNum", F::TCPAckNum, K::Number},
    FieldInfo{"tcp.HdrLength", F::TCPHdrLength, K::Number},
    FieldInfo{"tcp.Urg", F::TCPUrg, K::Number},
    FieldInfo{"tcp.Ack", F::TCPAck, K::Number},
    FieldInfo{"tcp.Psh", F::TCPPsh, K::Number},
    FieldInfo{"tcp.Rst", F::TCPRst, K::Number},
    FieldInfo{"tcp.Syn", F::TCPSyn, K::Number},
    FieldInfo{"tcp.Fin", F::TCPFin, K::Number},
    FieldInfo{"tcp.Window", F::TCPWindow, K::Number},
    FieldInfo{"tcp.Checksum", F::TCPChecksum, K::Number},
    FieldInfo{"tcp.UrgPtr", F::TCPUrgPtr, K::Number},
    FieldInfo{"tcp.PayloadLength", F::TCPPayloadLength, K::Number},
    FieldInfo{"udp.SrcPort", F::UDPSrcPort, K::Number},
    FieldInfo{"udp.DstPort", F::UDPDstPort, K::Number},
    FieldInfo{"udp.Length", F::UDPLength, K::Number},
    FieldInfo{"udp.Checksum", F::UDPChecksum, K::Number},
    FieldInfo{"udp.PayloadLength", F::UDPPayloadLength, K::Number},
};
// Breaks the build when the table and the enum differ in size. It compares counts only, so a row
// with a wrong or repeated id still compiles.
static_assert(kFields.size() == static_cast<size_t>(Field::Count));

// Folds A to Z by arithmetic, independent of the locale; digits, dots and bytes above 127 pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Equal sizes are checked first, which keeps b[i] in range. "TCP.dstport" equals "tcp.DstPort",
// and two empty names are equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The whole name has to match: "ip" finds its own entry and not "ip.TTL", while "tcp.Port" finds
// nothing. The scan is linear over the table.
std::optional<FieldInfo> LookupField(std::string_view name) {
  for (const auto& f : kFields) {
    if (EqualFold(f.name, name)) return f;
  }
  return std::nullopt;
}

}  // namespace vb::windivert::filter
