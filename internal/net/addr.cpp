/*
 * Turns text into addresses, address-port pairs and prefixes and back, and does the bit arithmetic
 * behind prefix matching. Both families share one 16-byte array with IPv4 in bytes 12 to 15, so
 * the prefix code treats an IPv4 prefix as one that starts at bit 96. Bad text comes back as
 * nullopt; AddrPort and Prefix split off their own suffix and hand the rest to Addr::Parse.
 */
#include "internal/net/addr.h"

#include "internal/core/bytes.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

namespace vb::net {

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  a.kind_ = Kind::V4;
  a.b_[10] = a.b_[11] = 0xff;
  for (int i = 0; i < 4; ++i) a.b_[12 + i] = b[i];
  return a;
}

Addr Addr::From4(uint32_t v) {
  std::array<uint8_t, 4> b;
  core::StoreBE32(b.data(), v);
  return From4(b);
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.b_ = b;
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view s) {
  std::string z(s);
  if (z.find(':') == std::string::npos) {
    // Strict dotted quad: four decimal parts, no leading zeros beyond a single 0.
    std::array<uint8_t, 4> b{};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        if (pos >= z.size() || z[pos] != '.') return std::nullopt;
        ++pos;
      }
      size_t start = pos;
      unsigned v = 0;
      // Stops after three digits, which bounds v at 999; in "1234.1.1.1" the 4 then sits where a
      // dot is due and the parse fails.
      while (pos < z.size() && z[pos] >= '0' && z[pos] <= '9' && pos - start < 3) {
        v = v * 10 + static_cast<unsigned>(z[pos] - '0');
        ++pos;
      }
      if (pos == start || v > 255 || (pos - start > 1 && z[start] == '0')) return std::nullopt;
      b[i] = static_cast<uint8_t>(v);
    }
    if (pos != z.size()) return std::nullopt;
    return From4(b);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, z.c_str(), b.data()) != 1) return std::nullopt;
  return From16(b);
}

bool Addr::Is4In6() const {
  if (kind_ != Kind::V6) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i]) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

std::array<uint8_t, 4> Addr::As4() const {
  if (kind_ != Kind::V4) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

uint32_t Addr::V4() const {
  auto b = As4();
  return core::LoadBE32(b.data());
}

std::string Addr::ToString() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid IP";
    case Kind::V4:
      return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
    case Kind::V6: {
      if (Is4In6()) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
      return buf;
    }
  }
  return "";
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  // The last colon starts the port. A bare "::1:53" splits into "::1" and "53" and is refused
  // below, because an IPv6 host must stand in brackets.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars on an unsigned accepts no sign, and ptr must reach the end, so "-1" and "80x" both
  // fail.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return std::nullopt;
  }
  auto a = Addr::Parse(host);
  if (!a) return std::nullopt;
  return AddrPort{*a, static_cast<uint16_t>(p)};
}

std::string AddrPort::ToString() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.ToString(), port);
  return fmt::format("{}:{}", addr.ToString(), port);
}

std::optional<Prefix> Prefix::Parse(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = Addr::Parse(s.substr(0, slash));
  if (!a) return std::nullopt;
  std::string_view bs = s.substr(slash + 1);
  int bits = -1;
  auto [ptr, ec] = std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  if (bs.empty() || ec != std::errc() || ptr != bs.data() + bs.size()) return std::nullopt;
  if (bs.size() > 1 && bs[0] == '0') return std::nullopt;
  int max = a->Is4() ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  return Prefix(*a, bits);
}

bool Prefix::Contains(const Addr& a) const {
  // An IPv4-mapped IPv6 address counts as IPv6 here; unmap it first if it should match an IPv4
  // prefix.
  if (!addr_.IsValid() || a.Is4() != addr_.Is4() || a.Is6() != addr_.Is6()) return false;
  const auto& x = a.As16();
  const auto& y = addr_.As16();
  int off = a.Is4() ? 96 : 0;
  int bits = bits_ + off;
  for (int i = off; i < bits; ++i) {
    int byte = i / 8;
    int bit = 7 - i % 8;
    if (((x[byte] >> bit) & 1) != ((y[byte] >> bit) & 1)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!addr_.IsValid()) return *this;
  auto b = addr_.As16();
  int off = addr_.Is4() ? 96 : 0;
  for (int i = off + bits_; i < 128; ++i) b[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
  Addr m = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(m, bits_);
}

std::string Prefix::ToString() const { return fmt::format("{}/{}", addr_.ToString(), bits_); }

}  // namespace vb::net
