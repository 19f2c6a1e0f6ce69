/*
 * Packs a flow and its UDP payload into bytes, unpacks them again, and decides which destinations
 * may be tunnelled. The prefix is big-endian: address at 0, remote port at 4, local port at 6.
 */
#include "internal/protocol/data.h"

#include "internal/core/bytes.h"

#include <array>

namespace vb::protocol {

void AppendData(Bytes& dst, const Flow& f, View payload) {
  uint8_t pre[FlowPrefixSize];
  core::StoreBE32(pre, f.Remote.addr.Unmap().V4());
  core::StoreBE16(pre + 4, f.Remote.port);
  core::StoreBE16(pre + 6, f.LocalPort);
  dst.insert(dst.end(), pre, pre + FlowPrefixSize);
  dst.insert(dst.end(), payload.begin(), payload.end());
}

core::Result<Data> ParseData(View b) {
  if (b.size() < FlowPrefixSize) return core::Fail(ErrShortPacket);
  Data d;
  d.Flow.Remote.addr = net::Addr::From4(core::LoadBE32(b.data()));
  d.Flow.Remote.port = core::LoadBE16(b.data() + 4);
  d.Flow.LocalPort = core::LoadBE16(b.data() + 6);
  d.Payload = b.subspan(FlowPrefixSize);
  return d;
}

const std::vector<net::Prefix>& ReservedNetworks() {
  // Built on the first call; C++ runs this initialization once even if threads race for it.
  static const std::vector<net::Prefix> table = [] {
    std::vector<net::Prefix> t;
    for (const char* s :
         {"0.0.0.0/8", "100.64.0.0/10", "168.63.129.16/32", "192.0.0.0/24", "192.0.2.0/24",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4"}) {
      t.push_back(*net::Prefix::Parse(s));
    }
    return t;
  }();
  return table;
}

bool Routable(const net::Addr& a) {
  if (!a.Is4()) return false;
  uint32_t v = a.V4();
  auto in = [v](uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (v & mask) == net;
  };
  if (v == 0 || v == 0xFFFFFFFFu) return false;
  if (in(0x7F000000, 8) || in(0xE0000000, 4) || in(0xA9FE0000, 16)) return false;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return false;
  for (const auto& p : ReservedNetworks()) {
    if (p.Contains(a)) return false;
  }
  return true;
}

}  // namespace vb::protocol
