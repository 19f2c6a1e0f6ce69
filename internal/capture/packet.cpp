/*
 * Reads and writes IPv4 headers by fixed byte offset, with multi-byte fields in big-endian order.
 * Both parsers go through one shared header check and use the header length it returns to find the
 * UDP or TCP header behind any IP options. The builder and the rewriter leave checksums alone, so
 * a packet needs them computed before it is sent.
 */
#include "internal/capture/packet.h"

#include "internal/core/bytes.h"
namespace vb::capture {

namespace {

void put4(uint8_t* p, const net::Addr& a) {
  auto b = a.Unmap().As4();
  p[0] = b[0], p[1] = b[1], p[2] = b[2], p[3] = b[3];
}

net::Addr addrAt(const uint8_t* p) { return net::Addr::From4({p[0], p[1], p[2], p[3]}); }

// Common IPv4 checks; returns the header length or 0.
size_t ipv4Header(View pkt, uint8_t proto, size_t l4min) {
  if (pkt.size() < 20) return 0;
  if ((pkt[0] >> 4) != 4) return 0;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, and 0x4F gives 60 with 40 bytes of
  // options.
  size_t hl = size_t(pkt[0] & 0x0F) * 4;
  if (hl < 20 || pkt.size() < hl + l4min) return 0;
  if (pkt[9] != proto) return 0;
  // The mask covers the more-fragments bit and the 13-bit offset but not don't-fragment: 0x4000
  // passes, 0x2000 and 0x0001 do not.
  if ((core::LoadBE16(pkt.data() + 6) & 0x3FFF) != 0) return 0;
  return hl;
}

}  // namespace

bool parseUDP4(View pkt, UDP4& out) {
  size_t hl = ipv4Header(pkt, 17, 8);
  if (!hl) return false;
  size_t total = core::LoadBE16(pkt.data() + 2);
  if (total < hl + 8 || total > pkt.size()) return false;
  const uint8_t* u = pkt.data() + hl;
  size_t ulen = core::LoadBE16(u + 4);
  if (ulen < 8 || ulen > total - hl) return false;
  out.src = {addrAt(pkt.data() + 12), core::LoadBE16(u)};
  out.dst = {addrAt(pkt.data() + 16), core::LoadBE16(u + 2)};
  out.payload = pkt.subspan(hl + 8, ulen - 8);
  return true;
}

std::vector<uint8_t> buildUDP4(const net::AddrPort& src, const net::AddrPort& dst, uint16_t id,
                               View payload) {
  // 20 bytes of IP header plus 8 of UDP. The vector starts zeroed, so fields not written below
  // stay zero.
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  core::StoreBE16(&p[2], static_cast<uint16_t>(28 + payload.size()));
  core::StoreBE16(&p[4], id);
  p[8] = 64;
  p[9] = 17;
  put4(&p[12], src.addr);
  put4(&p[16], dst.addr);
  core::StoreBE16(&p[20], src.port);
  core::StoreBE16(&p[22], dst.port);
  core::StoreBE16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

bool parseTCP4(View pkt, TCP4& out) {
  size_t hl = ipv4Header(pkt, 6, 20);
  if (!hl) return false;
  const uint8_t* t = pkt.data() + hl;
  out.src = {addrAt(pkt.data() + 12), core::LoadBE16(t)};
  out.dst = {addrAt(pkt.data() + 16), core::LoadBE16(t + 2)};
  out.flags = t[13];
  out.ipHeaderLen = hl;
  return true;
}

void rewriteTCP4(std::span<uint8_t> pkt, size_t hl, const net::AddrPort& src,
                 const net::AddrPort& dst) {
  put4(pkt.data() + 12, src.addr);
  put4(pkt.data() + 16, dst.addr);
  core::StoreBE16(pkt.data() + hl, src.port);
  core::StoreBE16(pkt.data() + hl + 2, dst.port);
}

}  // namespace vb::capture
