/*
 * Checks how credentials select a key: the PSK's minimum length, and that a ticket's key is taken
 * instead of a PSK hash. Keys are compared indirectly, by whether one codec opens what another
 * sealed.
 */
#include "internal/protocol/credentials.h"

#include <gtest/gtest.h>

namespace vb::protocol {
namespace {

TEST(Credentials, PskLengthCountsBytes) {
  EXPECT_TRUE(NewCodec("1234567").error().is(ErrShortPSK));
  EXPECT_EQ(NewCodec("1234567").error().text(), "protocol: PSK должен быть не короче 8 символов");
  EXPECT_TRUE(NewCodec("12345678"));
  EXPECT_TRUE(NewCodec("ключ"));  // four Cyrillic letters are eight bytes
  Credentials c;
  c.PSK = "short";
  EXPECT_TRUE(c.Codec().error().is(ErrShortPSK));
}

TEST(Credentials, TicketKeyWinsOverPsk) {
  Credentials psk;
  psk.PSK = "correct horse";
  Credentials both{.PSK = "", .Ticket = {1, 2, 3}};
  both.Key.fill(0x42);
  ASSERT_TRUE(both.HasTicket());
  ASSERT_FALSE(psk.HasTicket());
  auto pc = psk.Codec(), pc2 = NewCodec("correct horse"), tc = both.Codec();
  ASSERT_TRUE(pc && pc2 && tc);
  Bytes d, p;
  pc->Seal(d, {TypeData, 1, 1}, Bytes{1, 2, 3});
  EXPECT_TRUE(pc2->Open(p, d));
  // This datagram was sealed under the PSK's hash, so the ticket codec must refuse it; the reverse
  // direction follows below.
  EXPECT_FALSE(tc->Open(p, d));
  d.clear();
  tc->Seal(d, {TypeData, 1, 1}, {});
  EXPECT_FALSE(pc->Open(p, d));
  auto direct = NewCodecKey(both.Key);
  EXPECT_TRUE(direct->Open(p, d));  // ticket key used as given, not hashed
}

}  // namespace
}  // namespace vb::protocol
