/*
 * Pins down which payloads dnsQuery accepts and what emptyDNSAnswer makes of them. The query
 * helper builds a well-formed packet, and the tests then alter single bytes of it, so each refusal
 * has one cause.
 */
#include "internal/capture/dns.h"

#include <gtest/gtest.h>

namespace vb::capture {
namespace {

// id 0x1234, flags, qdcount 1, name "a.ru", type, class IN, then an optional OPT record.
std::vector<uint8_t> query(uint16_t type, uint8_t flagsHi = 0x01, bool opt = false) {
  // The name takes bytes 12 to 17 (length 1, "a", length 2, "r", "u", terminator). With four bytes
  // of type and class the question ends at 22.
  std::vector<uint8_t> q = {0x12, 0x34, flagsHi, 0x00, 0,   1,
                            0,    0,    0,       0,    0,   opt ? uint8_t(1) : uint8_t(0),
                            1,    'a',  2,       'r',  'u', 0};
  q.push_back(static_cast<uint8_t>(type >> 8));
  q.push_back(static_cast<uint8_t>(type));
  q.push_back(0);
  q.push_back(1);
  if (opt) {
    // Eleven bytes of extension record: root name, type 41, then class, TTL and a zero data
    // length.
    for (uint8_t b : {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}) q.push_back(b);
  }
  return q;
}

TEST(DNS, RecognisesQueries) {
  auto q = query(1);
  auto r = dnsQuery(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, 1);
  EXPECT_EQ(r->end, q.size());
  // The trailing record must not stop the query from being recognised.
  EXPECT_EQ(dnsQuery(query(DNSTypeAAAA, 0x01, true))->type, DNSTypeAAAA);
}

TEST(DNS, NotQueries) {
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
  } cases[] = {
      {"16 bytes",
       [] {
         auto q = query(1);
         // One byte under the 17-byte minimum, which is header, root name, type and class.
         q.resize(16);
         return q;
       }()},
      {"response",
       [] {
         auto q = query(1);
         q[2] |= 0x80;
         return q;
       }()},
      {"opcode 2",
       [] {
         auto q = query(1);
         q[2] |= 0x10;
         return q;
       }()},
      {"two questions",
       [] {
         auto q = query(1);
         q[5] = 2;
         return q;
       }()},
      {"pointer in name",
       [] {
         auto q = query(1);
         q[12] = 0xC0;
         return q;
       }()},
      {"label of 64",
       [] {
         auto q = query(1);
         q[12] = 0x40;
         return q;
       }()},
      {"name runs past end",
       [] {
         auto q = query(1);
         // The second length byte sends the walk from 14 to 75, past the 22-byte payload.
         q[14] = 60;
         return q;
       }()},
      {"type/class cut",
       [] {
         auto q = query(1);
         // The name still ends properly at 17, but 17 + 5 exceeds the 21 bytes left.
         q.pop_back();
         return q;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dnsQuery(c.p).has_value());
  }
}

TEST(DNS, EmptyAAAAAnswerBytes) {
  for (bool rd : {true, false}) {
    SCOPED_TRACE(rd);
    auto q = query(DNSTypeAAAA, rd ? 0x01 : 0x00, true);
    q[7] = 5;  // an ANCOUNT in the query is zeroed too
    auto r = dnsQuery(q);
    ASSERT_TRUE(r);
    auto a = emptyDNSAnswer(q, *r);
    ASSERT_EQ(a.size(), r->end);  // extension record left out
    EXPECT_EQ(a[0], 0x12);
    EXPECT_EQ(a[1], 0x34);
    EXPECT_EQ(a[2], rd ? 0x81 : 0x80);
    EXPECT_EQ(a[3], 0x80);
    EXPECT_EQ(a[5], 1);
    for (int i = 6; i < 12; ++i) EXPECT_EQ(a[i], 0) << i;
    EXPECT_TRUE(std::equal(a.begin() + 12, a.end(), q.begin() + 12));
  }
}

}  // namespace
}  // namespace vb::capture
