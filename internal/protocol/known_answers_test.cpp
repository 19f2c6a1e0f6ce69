// Known answers of the wire format: fixed inputs and the exact bytes that every relay expects.
//
// Every expected byte below was computed outside this code, by testdata/known_answers.mjs with
// Node's own crypto (createHash sha256, hkdfSync, aes-256-gcm), which builds the bytes from the
// wire format alone; the PSK hashes and the HKDF outputs were checked once more with Python's
// hashlib/hmac. The other tests of this package let our sealing side talk to our opening side,
// so a changed PSK hash, direction label, salt order, nonce layout or field position would pass
// them while breaking every deployed relay: here it has to fail.
#include "internal/protocol/credentials.h"
#include "internal/protocol/data.h"
#include "internal/protocol/stream.h"

#include "internal/core/base64.h"
#include "internal/net/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vb::protocol {
namespace {

Bytes unhex(std::string_view s) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

// from, from+1, … (n bytes): the nonces, randoms and keys of the vectors.
template <size_t N>
std::array<uint8_t, N> run(uint8_t from) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

View bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr std::string_view kPSK = "correct horse battery";
constexpr char kPSKKey[] = "9028ea0d15decaa35b2da21c0290af3b1a5ba0a30a591906f89b5074e209ea72";

Credentials pskCred(std::string_view psk) {
  Credentials c;
  c.PSK = psk;
  return c;
}

Credentials ticketCred() {
  Credentials c;
  c.Ticket.assign(bytes("opaque-ticket").begin(), bytes("opaque-ticket").end());
  c.Key.fill(0x42);
  return c;
}

TEST(KnownAnswers, PskKeyIsSha256OfItsBytes) {
  struct Case {
    std::string_view psk, key;
  };
  const Case cases[] = {
      {kPSK, kPSKKey},
      {"ключ", "1de36a32af798da0c1ac9297603a320ed8fe567cf21c9177112a4ce914ebb8be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.psk);
    auto key = pskCred(c.psk).KeyBytes();
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(core::Hex(*key), c.key);
  }
  auto ticketKey = ticketCred().KeyBytes();  // a ticket's key is used as it is, never hashed
  ASSERT_TRUE(ticketKey);
  EXPECT_EQ(core::Hex(*ticketKey),
            "4242424242424242424242424242424242424242424242424242424242424242");
}

// A data datagram under the PSK's codec: header, nonce a0…ab, then the sealed data payload
// (flow 203.0.113.7:27015 from local port 50000, "ping") and the tag.
constexpr char kDataDatagram[] =
    "564201010102030405060708000000000000002a"  // "VB" 1 TypeData, session, seq 42
    "a0a1a2a3a4a5a6a7a8a9aaab"                  // nonce
    "c204f46012cd0455d00e49a38f4de003"          // ciphertext of the 12-byte payload
    "9ceed021d025c7b2bf722341";                 // … and the tag, 16 bytes with the line above
const Header kDataHeader{TypeData, 0x0102030405060708ULL, 42};
const Flow kFlow{*net::AddrPort::Parse("203.0.113.7:27015"), 50000};

TEST(KnownAnswers, SealedDatagram) {
  auto codec = NewCodec(kPSK);
  ASSERT_TRUE(codec);
  Bytes payload;
  AppendData(payload, kFlow, bytes("ping"));
  Bytes sealed;
  codec->Seal(sealed, kDataHeader, payload, run<NonceSize>(0xa0));
  EXPECT_EQ(core::Hex(sealed), kDataDatagram);

  Bytes plain;
  auto h = codec->Open(plain, unhex(kDataDatagram));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, kDataHeader);
  auto d = ParseData(plain);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Flow, kFlow);
  EXPECT_EQ(core::Hex(d->Payload), core::Hex(bytes("ping")));
}

// A ticket datagram under the ticket's own key: header (type 4), the ticket in the clear,
// nonce b0…bb and the tag over header + ticket.
constexpr char kTicketDatagram[] =
    "5642010411121314151617180000000000000007"  // "VB" 1 TypeTicket, session, seq 7
    "6f70617175652d7469636b6574"                // "opaque-ticket"
    "b0b1b2b3b4b5b6b7b8b9babb"                  // nonce
    "958247eac4f06f2d213c95f777798565";         // tag
constexpr size_t kTicketLen = 13;

TEST(KnownAnswers, TicketDatagram) {
  auto codec = ticketCred().Codec();
  ASSERT_TRUE(codec);
  Bytes sealed;
  // The header's type is not what is written: a ticket datagram is always type 4.
  codec->SealTicket(sealed, {TypeData, 0x1112131415161718ULL, 7}, ticketCred().Ticket,
                    run<NonceSize>(0xb0));
  EXPECT_EQ(core::Hex(sealed), kTicketDatagram);
  EXPECT_TRUE(codec->VerifyTicket(unhex(kTicketDatagram), kTicketLen));
}

// HKDF-SHA256 of key 00…1f with salt = client random 20…3f then server random 40…5f. A key is
// known by the tag of an empty message under a zero nonce (c2s key 6c92c20e…938b, s2c key
// febbd4b5…ef2f).
TEST(KnownAnswers, StreamKeysLabelsAndSaltOrder) {
  auto keys = DeriveStreamKeys(run<32>(0x00), run<32>(0x20), run<32>(0x40));
  ASSERT_TRUE(keys) << keys.error().text();
  const uint8_t zero[NonceSize] = {};
  Bytes c2s, s2c;
  keys->ClientToServer.SealWithNonce(c2s, zero, {}, {});
  keys->ServerToClient.SealWithNonce(s2c, zero, {}, {});
  EXPECT_EQ(core::Hex(c2s), "3f6856d6816a98c6444172e9d04a6fee");
  EXPECT_EQ(core::Hex(s2c), "2368e591eb807e209b307bad23593afa");
}

// A client stream against a server hello with random 40…5f, its own random being 20…3f: the
// client's hello and first frame (connect to 203.0.113.7:27015), then the exit's reply and a
// data frame "pong" as the exit would send them.
TEST(KnownAnswers, StreamHelloAndFirstFrames) {
  struct Case {
    const char* name;
    Credentials cred;
    std::string_view clientHello, connect, reply, data;
  };
  const Case cases[] = {
      {"psk", pskCred(kPSK),
       "56425401202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       "0017fd3cf0983a712f626b34a63753774b9c7a17c24f26466e",
       "0012c9d5305aec91fd9587faec038e5ca6326954",
       "0015f60738d47a3ed8459fc7ba87685b9098a64f9bea89"},
      {"ticket", ticketCred(),
       "56425402202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "6f70617175652d7469636b6574",  // the ticket right behind the random
       "0017d8323d1ffe49fbbec2d3c3088a5bb006b50740442f8937",
       "001254ac01e64677cae2875fa4eb5cd43712d1ff",
       "00155c46cc1584b2bac5de5a85d73128a12fdc787e3db5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sp = net::SocketPair();
    ASSERT_TRUE(sp);
    auto& [relay, client] = *sp;
    ASSERT_FALSE(
        relay->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    ASSERT_FALSE(
        relay
            ->Write(
                unhex("56425401404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"))
            .err);
    auto cs = ClientStream(std::move(client), c.cred, run<HelloRandomSize>(0x20));
    ASSERT_TRUE(cs) << cs.error().text();

    Bytes hello(c.clientHello.size() / 2);
    ASSERT_FALSE(net::ReadFull(*relay, hello).err);
    EXPECT_EQ(core::Hex(hello), c.clientHello);

    ASSERT_FALSE((*cs)->SendConnect(kFlow.Remote));
    Bytes connect(c.connect.size() / 2);
    ASSERT_FALSE(net::ReadFull(*relay, connect).err);
    EXPECT_EQ(core::Hex(connect), c.connect);

    Bytes answer = unhex(c.reply);
    Bytes data = unhex(c.data);
    answer.insert(answer.end(), data.begin(), data.end());
    ASSERT_FALSE(relay->Write(answer).err);
    uint8_t buf[16];
    net::IOResult r = (*cs)->Read(buf);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(core::Hex(View(buf, r.n)), core::Hex(bytes("pong")));
  }
}

}  // namespace
}  // namespace vb::protocol
