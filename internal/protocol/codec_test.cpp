/*
 * Exercises the datagram codec through its public calls. Two helpers build a codec from a
 * repeated-byte key and seal a patterned payload; the tests then check the byte layout, the order
 * of Open's checks, damaged bytes, wrong keys, use from several threads, and ticket datagrams.
 * Most rejections in Open are matched by error value, which pins down which check refused the
 * packet.
 */
#include "internal/protocol/codec.h"

#include <gtest/gtest.h>

#include <thread>

namespace vb::protocol {
namespace {

// The fill byte alone decides the key, so codecs with equal fills open each other's datagrams.
// Dereferencing the result unchecked relies on 32 being an accepted key length.
Codec testCodec(uint8_t fill = 7) {
  std::array<uint8_t, 32> key;
  key.fill(fill);
  return *NewCodecKey(key);
}

Bytes seal(const Codec& c, Header h, size_t n) {
  Bytes payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31);
  Bytes out;
  c.Seal(out, h, payload);
  return out;
}

TEST(Codec, RoundTripAndLayout) {
  Codec c = testCodec();
  Header h{TypeData, 0x0102030405060708ULL, 42};
  Bytes d = seal(c, h, 100);
  ASSERT_EQ(d.size(), 148u);
  EXPECT_EQ(d[0], 'V');
  EXPECT_EQ(d[1], 'B');
  EXPECT_EQ(d[2], 1);
  EXPECT_EQ(d[3], TypeData);
  // Session fills bytes 4 to 11 and seq bytes 12 to 19, most significant byte first, so 42 lands
  // in the last one.
  EXPECT_EQ(d[4], 0x01);
  EXPECT_EQ(d[11], 0x08);
  EXPECT_EQ(d[19], 42);
  Bytes plain = {0xAA};  // Open appends
  auto got = c.Open(plain, d);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, h);
  ASSERT_EQ(plain.size(), 101u);
  EXPECT_EQ(plain[0], 0xAA);
  // The extra 1 steps over the byte already in the buffer; 99 * 31 = 3069 is stored as 253.
  EXPECT_EQ(plain[1 + 99], static_cast<uint8_t>(99 * 31));
}

TEST(Codec, EmptyPayloadAndFreshNonces) {
  Codec c = testCodec();
  Bytes a = seal(c, {TypePing, 1, 1}, 0);
  Bytes b = seal(c, {TypePing, 1, 1}, 0);
  ASSERT_EQ(a.size(), 48u);
  // Header and payload are equal, so only the random nonce can make the two datagrams differ.
  EXPECT_NE(a, b);
  Bytes p;
  EXPECT_TRUE(c.Open(p, a));
  EXPECT_TRUE(c.Open(p, b));
  EXPECT_TRUE(p.empty());
}

TEST(Codec, OpenCheckOrder) {
  Codec c = testCodec();
  Bytes d = seal(c, {TypeData, 5, 9}, 0);
  Bytes p;
  // 47 bytes with a valid header: still short.
  EXPECT_TRUE(c.Open(p, View(d).first(47)).error().is(ErrShortPacket));
  // Version 2 with a correct length: magic before tag.
  Bytes v = d;
  v[2] = 2;
  EXPECT_TRUE(c.Open(p, v).error().is(ErrBadMagic));
  Bytes m = d;
  m[0] = 'X';
  EXPECT_TRUE(c.Open(p, m).error().is(ErrBadMagic));
  // The three rejected calls share p, so none of them may have appended to it.
  EXPECT_TRUE(p.empty());
}

TEST(Codec, TamperAnywhereFailsAuthentication) {
  Codec c = testCodec();
  Bytes d = seal(c, {TypeData, 77, 3}, 40);
  // Every byte after magic+version: type, session, seq, nonce, ciphertext, tag.
  for (size_t i = 3; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes t = d;
    // One flipped bit must be enough: the header is associated data, while nonce, ciphertext and
    // tag feed the check directly.
    t[i] ^= 0x01;
    Bytes p = {1, 2};
    auto r = c.Open(p, t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrAuthFailed));
    EXPECT_EQ(p.size(), 2u);  // nothing appended on failure
  }
}

TEST(Codec, OtherKeyFails) {
  Bytes d = seal(testCodec(1), {TypeData, 1, 1}, 10);
  Bytes p;
  EXPECT_TRUE(testCodec(2).Open(p, d).error().is(ErrAuthFailed));
}

TEST(Codec, KeyLengths) {
  std::vector<uint8_t> k(31);
  auto r = NewCodecKey(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypto/aes: invalid key size 31");
  for (size_t n : {16u, 24u, 32u}) {
    std::vector<uint8_t> kk(n, 1);
    EXPECT_TRUE(NewCodecKey(kk));
  }
}

TEST(Codec, SharedAcrossThreads) {
  Codec a = testCodec(3), b = testCodec(4);
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      Bytes d, p;
      for (int i = 0; i < 2000; ++i) {
        // Each thread switches codec on every step, and odd and even threads start on different
        // ones, so a cached context used with the wrong key would show up in the count.
        const Codec& c = (i + t) % 2 ? a : b;
        const Codec& other = (i + t) % 2 ? b : a;
        d.clear();
        p.clear();
        c.Seal(d, {TypeData, 1, uint64_t(i + 1)}, View(d.data(), 0));
        if (!c.Open(p, d)) ++bad;
        if (other.Open(p, d)) ++bad;
      }
    });
  }
  // Clearing joins the threads, so the count is final when read. It also has to happen before the
  // end of scope, where bad is destroyed ahead of ts.
  ts.clear();
  EXPECT_EQ(bad, 0);
}

TEST(Ticket, SealAndVerify) {
  Codec c = testCodec();
  Bytes ticket = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11};
  Bytes d;
  c.SealTicket(d, {TypeData, 123, 7}, ticket);
  ASSERT_EQ(d.size(), ticket.size() + 48);
  EXPECT_EQ(d[3], TypeTicket);  // type 1 requested, 4 written
  EXPECT_TRUE(std::equal(ticket.begin(), ticket.end(), d.begin() + 20));
  EXPECT_TRUE(c.VerifyTicket(d, ticket.size()));
  // The datagram is 59 bytes, which fits only an 11-byte ticket (59 - 48).
  EXPECT_FALSE(c.VerifyTicket(d, ticket.size() - 1));
  EXPECT_FALSE(c.VerifyTicket(d, ticket.size() + 1));
  for (size_t i = 0; i < ticket.size(); ++i) {
    Bytes t = d;
    t[20 + i] ^= 0x80;
    EXPECT_FALSE(c.VerifyTicket(t, ticket.size())) << i;
  }
  EXPECT_FALSE(testCodec(9).VerifyTicket(d, ticket.size()));
  Bytes empty;
  c.SealTicket(empty, {TypeTicket, 1, 1}, {});
  EXPECT_EQ(empty.size(), 48u);
  EXPECT_TRUE(c.VerifyTicket(empty, 0));
}

}  // namespace
}  // namespace vb::protocol
