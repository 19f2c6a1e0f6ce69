// IP addresses, address-port pairs and prefixes (value types, like Go's netip).
//
// The wire carries IPv4 only, but an Addr may also hold an IPv6 address so that callers can
// tell "IPv6" (never tunnelled) from "IPv4" and unmap IPv4-mapped IPv6 addresses.
//
//   auto a = Addr::Parse("8.8.8.8");            // std::optional<Addr>
//   Prefix p = *Prefix::Parse("100.64.0.0/10");
//   p.Contains(*Addr::Parse("100.64.0.1"));     // true
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vb::net {

class Addr {
 public:
  Addr() = default;  // the invalid address
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From4(uint32_t hostOrder);
  static Addr From16(std::array<uint8_t, 16> b);
  static std::optional<Addr> Parse(std::string_view s);

  bool IsValid() const { return kind_ != Kind::Invalid; }
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  bool Is4In6() const;
  // An IPv4-mapped IPv6 address becomes its IPv4 address; everything else is unchanged.
  Addr Unmap() const;
  // The four bytes of an IPv4 address (zeros for anything else).
  std::array<uint8_t, 4> As4() const;
  uint32_t V4() const;  // host order
  const std::array<uint8_t, 16>& As16() const { return b_; }
  std::string ToString() const;

  auto operator<=>(const Addr&) const = default;

 private:
  enum class Kind : uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::array<uint8_t, 16> b_{};  // IPv4 in the last four bytes
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  static std::optional<AddrPort> Parse(std::string_view s);
  std::string ToString() const;
  bool IsValid() const { return addr.IsValid(); }
  auto operator<=>(const AddrPort&) const = default;
};

class Prefix {
 public:
  Prefix() = default;
  static std::optional<Prefix> Parse(std::string_view s);
  Prefix(Addr a, int bits) : addr_(a), bits_(bits) {}

  bool Contains(const Addr& a) const;
  // The prefix with host bits cleared ("10.1.2.3/8" → "10.0.0.0/8").
  Prefix Masked() const;
  Addr addr() const { return addr_; }
  int Bits() const { return bits_; }
  std::string ToString() const;
  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

}  // namespace vb::net
