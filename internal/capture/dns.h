// Recognising DNS queries in a UDP payload and building the local empty answer to AAAA queries.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vb::capture {

inline constexpr uint16_t DNSTypeAAAA = 28;

struct DNSQuestion {
  uint16_t type = 0;
  size_t end = 0;  // offset just past the question (type and class included)
};

// A standard query with exactly one question whose name uses no compression; anything else is
// not a query (and goes on to its destination unchanged).
std::optional<DNSQuestion> dnsQuery(std::span<const uint8_t> payload);

// Header and question of the query with QR=1, RA=1, RD copied, all other counts zero; anything
// after the question (an extension record) is left out.
std::vector<uint8_t> emptyDNSAnswer(std::span<const uint8_t> query, const DNSQuestion& q);

}  // namespace vb::capture
