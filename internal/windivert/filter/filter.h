// The packet filter language of the diversion API: compiler and evaluator.
//
//   auto p = filter::Compile("outbound and udp and udp.DstPort != 53", filter::LayerNetwork);
//   if (!p) { p.error().message; p.error().pos; }   // Russian text, byte offset of the fault
//   bool hit = p->Eval(packet_bytes, addr);          // raw IPv4/IPv6 packet, no allocation
//
// Language: `true`, `false`; flags `outbound`, `inbound`, `loopback`, `impostor`, `fragment`,
// `ip`, `ipv6`, `tcp`, `udp`, `icmp`, `icmpv6`; numbers `zero`, `ifIdx`, `subIfIdx`, `length`;
// header fields `ip.*`, `ipv6.*`, `tcp.*`, `udp.*`, `icmp.*`, `icmpv6.*` (see fields.cpp for the
// full list); comparisons `==` (or `=`), `!=`, `<`, `<=`, `>`, `>=` between a field and a
// constant (decimal, 0x hex, dotted IPv4, IPv6); `and`/`&&`, `or`/`||`, `not`/`!`, parentheses
// and `cond ? a : b`. Keywords and field names are case-insensitive. A field alone means
// "field != 0". A test on a field the packet does not have (tcp.DstPort of a UDP packet) is
// false whatever the operator, so `not tcp.DstPort == 80` holds for UDP packets.
//
// The compiled form is a list of tests, each naming the test to run next on success and on
// failure; every jump goes to a lower index, so evaluation always ends.
//
// Thread safety: a Program is immutable after Compile; Eval may run on many threads at once.
#pragma once

#include "internal/windivert/address.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vb::windivert::filter {

inline constexpr uint32_t LayerNetwork = 0;

// SECURITY: limits on filter text from callers; they bound compile time, memory and the
// parser's recursion.
inline constexpr size_t kMaxFilterLen = 64 * 1024;
inline constexpr size_t kMaxTests = 4096;
inline constexpr int kMaxDepth = 128;

struct CompileError {
  std::string message;  // Russian, without the filter itself
  uint32_t pos = 0;     // byte offset into the filter text
};

// A 128-bit unsigned value: every field fits, IPv6 addresses included.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  auto operator<=>(const U128&) const = default;
};

enum class Op : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct Test {
  uint16_t field = 0;
  Op op = Op::Eq;
  int32_t onTrue = 0;  // index of the next test, or kAccept / kReject
  int32_t onFalse = 0;
  U128 value;
};

inline constexpr int32_t kAccept = -1;
inline constexpr int32_t kReject = -2;

class Program {
 public:
  Program() = default;  // rejects everything
  // Whether the packet (starting with its IP header) with this address record matches.
  bool Eval(std::span<const uint8_t> packet, const Address& addr) const noexcept;
  size_t Tests() const { return tests_.size(); }
  // The IP protocol number every matching packet must carry (17 for a filter that says
  // "... and udp and ..."), or 0 when the filter does not pin one. Lets a driver leave other
  // packets in the kernel.
  uint8_t RequiredProtocol() const { return required_proto_; }

 private:
  friend tl::expected<Program, CompileError> Compile(std::string_view, uint32_t);
  std::vector<Test> tests_;
  int32_t entry_ = kReject;
  uint8_t required_proto_ = 0;
};

[[nodiscard]] tl::expected<Program, CompileError> Compile(std::string_view text, uint32_t layer);

}  // namespace vb::windivert::filter
