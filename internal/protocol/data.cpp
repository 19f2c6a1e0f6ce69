#include "internal/protocol/data.h"

#include <array>

namespace vb::protocol {

void AppendData(Bytes& dst, const Flow& f, View payload) {
  auto a = f.Remote.addr.Unmap().As4();
  uint16_t rp = f.Remote.port;
  uint16_t lp = f.LocalPort;
  uint8_t pre[FlowPrefixSize] = {a[0],
                                 a[1],
                                 a[2],
                                 a[3],
                                 static_cast<uint8_t>(rp >> 8),
                                 static_cast<uint8_t>(rp),
                                 static_cast<uint8_t>(lp >> 8),
                                 static_cast<uint8_t>(lp)};
  dst.insert(dst.end(), pre, pre + FlowPrefixSize);
  dst.insert(dst.end(), payload.begin(), payload.end());
}

core::Result<Data> ParseData(View b) {
  if (b.size() < FlowPrefixSize) return core::Fail(ErrShortPacket);
  Data d;
  d.flow.Remote.addr = net::Addr::From4({b[0], b[1], b[2], b[3]});
  d.flow.Remote.port = static_cast<uint16_t>((b[4] << 8) | b[5]);
  d.flow.LocalPort = static_cast<uint16_t>((b[6] << 8) | b[7]);
  d.payload = b.subspan(FlowPrefixSize);
  return d;
}

const std::vector<net::Prefix>& ReservedNetworks() {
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
