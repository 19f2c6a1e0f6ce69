// Evaluation on raw packet bytes. Runs for every diverted packet, so it parses the headers
// once, reads fields in place and never allocates.
#include "internal/core/bytes.h"
#include "internal/windivert/filter/fields.h"

namespace vb::windivert::filter {

namespace {

// IPv6 extension headers we step over to find the transport header; anything else ends the
// walk and is taken as the transport protocol.
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOpts = 60;
// Bounds the work a long header chain can cost; after eight headers, the next protocol number is
// taken as the transport.
constexpr int kMaxExtHeaders = 8;

// Walks the extension headers to find the transport segment. The early returns leave proto, l4 and
// l4len as PacketView initialises them.
void parse6(PacketView& v) {
  size_t plen = core::LoadBE16(v.p + 4);
  // The smaller of declared and captured length: with 60 bytes captured, a payload length of 10
  // ends at 50, and one of 100 ends at 60.
  size_t end = 40 + plen < v.n ? 40 + plen : v.n;
  uint8_t nh = v.p[6];
  size_t off = 40;
  for (int i = 0; i < kMaxExtHeaders; ++i) {
    if (nh == kHopByHop || nh == kRouting || nh == kDestOpts) {
      if (off + 8 > end) return;
      // The length byte counts 8-byte units after the first, so 0 means 8 bytes and 2 means 24.
      // The sum may pass end, which the next bounds check catches.
      size_t len = (static_cast<size_t>(v.p[off + 1]) + 1) * 8;
      nh = v.p[off];
      off += len;
      continue;
    }
    if (nh == kFragment) {
      if (off + 8 > end) return;
      v.frag = true;
      uint32_t offflags = core::LoadBE16(v.p + off + 2);
      // The top 13 bits are the offset and the lowest is the more-fragments flag. 0x0001 is a
      // first fragment and sets only frag; 0x00B9 has offset 23 units (184 bytes) and sets both.
      if ((offflags & 0xFFF8) != 0) v.laterFrag = true;
      nh = v.p[off];
      off += 8;
      continue;
    }
    break;
  }
  // Stops a last header that overshoots the packet; otherwise the unsigned end - off would wrap to
  // a huge length.
  if (off > end) return;
  v.proto = nh;
  v.l4 = off;
  v.l4len = end - off;
}

}  // namespace

// Finds the IP version and the transport segment once, so that field reads need only offsets.
// Input that is empty, too short or of another version sets neither ip4 nor ip6.
PacketView Parse(std::span<const uint8_t> packet) noexcept {
  PacketView v;
  v.p = packet.data();
  v.n = packet.size();
  if (v.n < 1) return v;
  uint8_t version = v.p[0] >> 4;
  if (version == 4 && v.n >= 20) {
    size_t ihl = static_cast<size_t>(v.p[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > v.n) return v;
    v.ip4 = true;
    v.proto = v.p[9];
    uint32_t ff = core::LoadBE16(v.p + 6);
    // 0x3FFF covers the more-fragments flag and the offset, 0x1FFF the offset alone. 0x2000 (first
    // fragment) sets only frag, 0x20B9 sets both, and 0x4000 (don't fragment) sets neither.
    v.frag = (ff & 0x3FFF) != 0;
    v.laterFrag = (ff & 0x1FFF) != 0;
    size_t total = core::LoadBE16(v.p + 2);
    size_t end = total < v.n ? total : v.n;
    // The header claims a total shorter than itself. ip4 stays set, so the ip fields can still be
    // read.
    if (end < ihl) return v;
    v.l4 = ihl;
    v.l4len = end - ihl;
  } else if (version == 6 && v.n >= 40) {
    v.ip6 = true;
    parse6(v);
  }
  return v;
}

namespace {

// Guards every TCP field read. A later fragment is refused because its bytes at l4 are payload,
// not a header. The data offset counts 4-byte words (5 means 20 bytes), and keeping it within
// l4len also keeps the TCPPayloadLength subtraction from wrapping.
bool hasTCP(const PacketView& v) {
  if ((!v.ip4 && !v.ip6) || v.proto != 6 || v.laterFrag || v.l4len < 20) return false;
  size_t hl = static_cast<size_t>(v.p[v.l4 + 12] >> 4) * 4;
  return hl >= 20 && hl <= v.l4len;
}
bool hasUDP(const PacketView& v) {
  return (v.ip4 || v.ip6) && v.proto == 17 && !v.laterFrag && v.l4len >= 8;
}
// Eight bytes are required because the body field reads four bytes at offset 4.
bool hasICMP(const PacketView& v) { return v.ip4 && v.proto == 1 && !v.laterFrag && v.l4len >= 8; }
bool hasICMPv6(const PacketView& v) {
  return v.ip6 && v.proto == 58 && !v.laterFrag && v.l4len >= 8;
}

}  // namespace

// Reads one field into out. False means the packet has no such field and out is untouched, which
// differs from a field whose value is 0. The protocol flags such as TCP always succeed, with 0 or
// 1.
bool ReadField(Field f, const PacketView& v, const Address& a, U128& out) noexcept {
  const uint8_t* ip = v.p;
  // Meaningful only once a has* check has passed, so each transport case makes that check before
  // using it.
  const uint8_t* l4 = v.p + v.l4;
  uint64_t x = 0;
  switch (f) {
    case Field::Zero:
      x = 0;
      break;
    case Field::Inbound:
      x = a.Outbound() ? 0 : 1;
      break;
    case Field::Outbound:
      x = a.Outbound() ? 1 : 0;
      break;
    case Field::Loopback:
      x = a.Loopback() ? 1 : 0;
      break;
    case Field::Impostor:
      x = a.Impostor() ? 1 : 0;
      break;
    case Field::Fragment:
      x = v.frag ? 1 : 0;
      break;
    case Field::IfIdx:
      x = a.IfIdx();
      break;
    case Field::SubIfIdx:
      x = a.SubIfIdx();
      break;
    case Field::Length:
      // The size of the buffer passed in, not the length the IP header declares.
      x = v.n;
      break;
    case Field::IP:
      x = v.ip4 ? 1 : 0;
      break;
    case Field::IPv6:
      x = v.ip6 ? 1 : 0;
      break;
    case Field::ICMP:
      x = hasICMP(v) ? 1 : 0;
      break;
    case Field::ICMPv6:
      x = hasICMPv6(v) ? 1 : 0;
      break;
    case Field::TCP:
      x = hasTCP(v) ? 1 : 0;
      break;
    case Field::UDP:
      x = hasUDP(v) ? 1 : 0;
      break;

    case Field::IPHdrLength:
      if (!v.ip4) return false;
      // Left in 4-byte words, as in the header: 5 for a plain 20-byte header.
      x = ip[0] & 0x0F;
      break;
    case Field::IPTOS:
      if (!v.ip4) return false;
      x = ip[1];
      break;
    case Field::IPLength:
      if (!v.ip4) return false;
      x = core::LoadBE16(ip + 2);
      break;
    case Field::IPId:
      if (!v.ip4) return false;
      x = core::LoadBE16(ip + 4);
      break;
    case Field::IPDF:
      if (!v.ip4) return false;
      x = (ip[6] >> 6) & 1;
      break;
    case Field::IPMF:
      if (!v.ip4) return false;
      x = (ip[6] >> 5) & 1;
      break;
    case Field::IPFragOff:
      if (!v.ip4) return false;
      x = core::LoadBE16(ip + 6) & 0x1FFF;
      break;
    case Field::IPTTL:
      if (!v.ip4) return false;
      x = ip[8];
      break;
    case Field::IPProtocol:
      if (!v.ip4) return false;
      x = ip[9];
      break;
    case Field::IPChecksum:
      if (!v.ip4) return false;
      x = core::LoadBE16(ip + 10);
      break;
    case Field::IPSrcAddr:
      if (!v.ip4) return false;
      x = core::LoadBE32(ip + 12);
      break;
    case Field::IPDstAddr:
      if (!v.ip4) return false;
      x = core::LoadBE32(ip + 16);
      break;

    case Field::IPv6TrafficClass:
      if (!v.ip6) return false;
      // The class straddles two bytes, after the 4-bit version: 0x6B80 >> 4 is 0x6B8, and the mask
      // leaves 0xB8.
      x = (core::LoadBE16(ip) >> 4) & 0xFF;
      break;
    case Field::IPv6FlowLabel:
      if (!v.ip6) return false;
      x = core::LoadBE32(ip) & 0xFFFFF;
      break;
    case Field::IPv6Length:
      if (!v.ip6) return false;
      x = core::LoadBE16(ip + 4);
      break;
    case Field::IPv6NextHdr:
      if (!v.ip6) return false;
      x = ip[6];
      break;
    case Field::IPv6HopLimit:
      if (!v.ip6) return false;
      x = ip[7];
      break;
    case Field::IPv6SrcAddr:
      if (!v.ip6) return false;
      // A 128-bit address fills both halves, high one first, so it returns here instead of going
      // through x.
      out = {core::LoadBE64(ip + 8), core::LoadBE64(ip + 16)};
      return true;
    case Field::IPv6DstAddr:
      if (!v.ip6) return false;
      out = {core::LoadBE64(ip + 24), core::LoadBE64(ip + 32)};
      return true;

    case Field::ICMPType:
      if (!hasICMP(v)) return false;
      x = l4[0];
      break;
    case Field::ICMPCode:
      if (!hasICMP(v)) return false;
      x = l4[1];
      break;
    case Field::ICMPChecksum:
      if (!hasICMP(v)) return false;
      x = core::LoadBE16(l4 + 2);
      break;
    case Field::ICMPBody:
      if (!hasICMP(v)) return false;
      x = core::LoadBE32(l4 + 4);
      break;
    case Field::ICMPv6Type:
      if (!hasICMPv6(v)) return false;
      x = l4[0];
      break;
    case Field::ICMPv6Code:
      if (!hasICMPv6(v)) return false;
      x = l4[1];
      break;
    case Field::ICMPv6Checksum:
      if (!hasICMPv6(v)) return false;
      x = core::LoadBE16(l4 + 2);
      break;
    case Field::ICMPv6Body:
      if (!hasICMPv6(v)) return false;
      x = core::LoadBE32(l4 + 4);
      break;

    case Field::TCPSrcPort:
      if (!hasTCP(v)) return false;
      x = core::LoadBE16(l4);
      break;
    case Field::TCPDstPort:
      if (!hasTCP(v)) return false;
      x = core::LoadBE16(l4 + 2);
      break;
    case Field::TCPSeqNum:
      if (!hasTCP(v)) return false;
      x = core::LoadBE32(l4 + 4);
      break;
    case Field::TCPAckNum:
      if (!hasTCP(v)) return false;
      x = core::LoadBE32(l4 + 8);
      break;
    case Field::TCPHdrLength:
      if (!hasTCP(v)) return false;
      x = l4[12] >> 4;
      break;
    case Field::TCPUrg:
      if (!hasTCP(v)) return false;
      x = (l4[13] >> 5) & 1;
      break;
    case Field::TCPAck:
      if (!hasTCP(v)) return false;
      x = (l4[13] >> 4) & 1;
      break;
    case Field::TCPPsh:
      if (!hasTCP(v)) return false;
      x = (l4[13] >> 3) & 1;
      break;
    case Field::TCPRst:
      if (!hasTCP(v)) return false;
      x = (l4[13] >> 2) & 1;
      break;
    case Field::TCPSyn:
      if (!hasTCP(v)) return false;
      x = (l4[13] >> 1) & 1;
      break;
    case Field::TCPFin:
      if (!hasTCP(v)) return false;
      x = l4[13] & 1;
      break;
    case Field::TCPWindow:
      if (!hasTCP(v)) return false;
      x = core::LoadBE16(l4 + 14);
      break;
    case Field::TCPChecksum:
      if (!hasTCP(v)) return false;
      x = core::LoadBE16(l4 + 16);
      break;
    case Field::TCPUrgPtr:
      if (!hasTCP(v)) return false;
      x = core::LoadBE16(l4 + 18);
      break;
    case Field::TCPPayloadLength:
      if (!hasTCP(v)) return false;
      // A 50-byte segment with data offset 8 has a 32-byte header and 18 bytes of payload.
      x = v.l4len - static_cast<size_t>(l4[12] >> 4) * 4;
      break;

    case Field::UDPSrcPort:
      if (!hasUDP(v)) return false;
      x = core::LoadBE16(l4);
      break;
    case Field::UDPDstPort:
      if (!hasUDP(v)) return false;
      x = core::LoadBE16(l4 + 2);
      break;
    case Field::UDPLength:
      if (!hasUDP(v)) return false;
      x = core::LoadBE16(l4 + 4);
      break;
    case Field::UDPChecksum:
      if (!hasUDP(v)) return false;
      x = core::LoadBE16(l4 + 6);
      break;
    case Field::UDPPayloadLength:
      if (!hasUDP(v)) return false;
      // Uses the segment length from the IP header, clipped to the buffer, not the UDP header's
      // own length field.
      x = v.l4len - 8;
      break;

    case Field::Count:
      return false;
  }
  out = {0, x};
  return true;
}

// Follows a graph of tests: each outcome selects the next index, and a negative index ends the
// walk as the verdict. A negative entry_ decides without running a test. Indexes are not checked
// against tests_ here, and a cycle would never end, so the program must be well formed.
bool Program::Eval(std::span<const uint8_t> packet, const Address& addr) const noexcept {
  const PacketView v = Parse(packet);
  int32_t i = entry_;
  while (i >= 0) {
    const Test& t = tests_[static_cast<size_t>(i)];
    U128 x;
    bool ok = ReadField(static_cast<Field>(t.field), v, addr, x);
    // A missing field fails the test whatever the operator, even Ne: tcp.DstPort != 80 on a UDP
    // packet takes onFalse.
    if (ok) {
      switch (t.op) {
        case Op::Eq:
          ok = x == t.value;
          break;
        case Op::Ne:
          ok = x != t.value;
          break;
        case Op::Lt:
          ok = x < t.value;
          break;
        case Op::Le:
          ok = x <= t.value;
          break;
        case Op::Gt:
          ok = x > t.value;
          break;
        case Op::Ge:
          ok = x >= t.value;
          break;
      }
    }
    i = ok ? t.onTrue : t.onFalse;
  }
  // Any negative index other than kAccept rejects the packet.
  return i == kAccept;
}

}  // namespace vb::windivert::filter
