// Field names of the filter language and how each is read from a packet (internal).
// Thread safety: constant tables and pure functions.
#pragma once

#include "internal/windivert/address.h"
#include "internal/windivert/filter/filter.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vb::windivert::filter {

enum class Field : uint16_t {
  Zero,
  Inbound,
  Outbound,
  Loopback,
  Impostor,
  Fragment,
  IfIdx,
  SubIfIdx,
  Length,
  IP,
  IPv6,
  ICMP,
  ICMPv6,
  TCP,
  UDP,
  IPHdrLength,
  IPTOS,
  IPLength,
  IPId,
  IPDF,
  IPMF,
  IPFragOff,
  IPTTL,
  IPProtocol,
  IPChecksum,
  IPSrcAddr,
  IPDstAddr,
  IPv6TrafficClass,
  IPv6FlowLabel,
  IPv6Length,
  IPv6NextHdr,
  IPv6HopLimit,
  IPv6SrcAddr,
  IPv6DstAddr,
  ICMPType,
  ICMPCode,
  ICMPChecksum,
  ICMPBody,
  ICMPv6Type,
  ICMPv6Code,
  ICMPv6Checksum,
  ICMPv6Body,
  TCPSrcPort,
  TCPDstPort,
  TCPSeqNum,
  TCPAckNum,
  TCPHdrLength,
  TCPUrg,
  TCPAck,
  TCPPsh,
  TCPRst,
  TCPSyn,
  TCPFin,
  TCPWindow,
  TCPChecksum,
  TCPUrgPtr,
  TCPPayloadLength,
  UDPSrcPort,
  UDPDstPort,
  UDPLength,
  UDPChecksum,
  UDPPayloadLength,
  Count
};

enum class FieldKind : uint8_t { Number, Addr4, Addr6 };

struct FieldInfo {
  std::string_view name;
  Field field;
  FieldKind kind;
};

// ASCII case-insensitive equality (keywords and field names ignore case).
bool EqualFold(std::string_view a, std::string_view b);

// Case-insensitive lookup of a field name.
std::optional<FieldInfo> LookupField(std::string_view name);

// The packet parsed once per evaluation: where each header starts, nothing copied.
struct PacketView {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool ip4 = false, ip6 = false;
  bool frag = false;       // any fragment (first or later)
  bool laterFrag = false;  // a fragment that carries no transport header
  uint8_t proto = 0;       // transport protocol number
  size_t l4 = 0;           // offset of the transport header
  size_t l4len = 0;        // bytes of transport header + payload inside the packet
};

PacketView Parse(std::span<const uint8_t> packet) noexcept;

// Reads one field; false when the packet has no such field.
bool ReadField(Field f, const PacketView& v, const Address& a, U128& out) noexcept;

}  // namespace vb::windivert::filter
