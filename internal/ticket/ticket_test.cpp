/*
 * Checks ticket sealing and opening through Keyring, then the files that hold its secrets. The
 * ticket tests build rings from patterned secrets, seal the one sample ticket and open it at a
 * time passed in by the test, so no result depends on the wall clock. Refusal tests look for the
 * shared ErrRefused rather than a particular reason. The file tests write secrets into a scratch
 * directory and feed what they read back into the same seal and open round trip.
 */
#include "internal/ticket/ticket.h"
#include "internal/testutil/testutil.h"

#include "internal/core/base64.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vb::ticket {
namespace {

using namespace std::chrono_literals;
using Sys = std::chrono::system_clock;

// Consecutive bytes, wrapping at 256: secretOf(100) starts 100, 101, 102. Different starting
// values give unrelated ring keys that are the same on each run.
Secret secretOf(uint8_t first) {
  Secret s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

// Fixed times and a position-dependent key make the sealed bytes repeatable and let a swapped
// field or reordered key byte show up.
Ticket sample() {
  Ticket t;
  t.UserID = 42;
  t.Issued = Sys::time_point(1700000000s);
  t.Expires = Sys::time_point(1700021600s);  // six hours later
  for (size_t i = 0; i < t.Key.size(); ++i) t.Key[i] = static_cast<uint8_t>(0x40 + i);
  return t;
}

// 100 s after issue and 21500 s before expiry, so a refusal at this time cannot be due to age.
const Sys::time_point kBefore = Sys::time_point(1700000100s);

// Computed once outside this code (Python's `cryptography`: AESGCM(secret).encrypt with
// aad = version|key id, key id = sha256(secret)[0]). The backend and every exit must agree on
// these bytes, so a change of field order, endianness or AAD has to fail here.
TEST(TicketTest, SealMatchesKnownAnswer) {
  auto ring = Keyring::New({secretOf(0)});
  ASSERT_TRUE(ring);
  // The nonce is fixed here because Seal draws a new one per call, and its output could not be
  // compared with a constant.
  std::array<uint8_t, NonceSize> nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
  Sealed s = ring->SealWithNonce(sample(), nonce);
  EXPECT_EQ(core::Hex(s),
            "0163a0a1a2a3a4a5a6a7a8a9aaabe6187c2d45cb0295626587d3622931de70ac5910f7e3070cdc4f64c53"
            "bee33469a3f0db4e36f1d720fcd569b5d2fd5ae1f421c133e8d44213569a3e8634920d4674cdd04ae49d"
            "bd7");
  auto t = ring->Open(s, kBefore);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->UserID, 42u);
  EXPECT_EQ(t->Issued, sample().Issued);
  EXPECT_EQ(t->Expires, sample().Expires);
  EXPECT_EQ(t->Key, sample().Key);
}

TEST(TicketTest, FreshNoncePerSeal) {
  auto ring = Keyring::New({secretOf(0)});
  ASSERT_TRUE(ring);
  Sealed a = ring->Seal(sample()), b = ring->Seal(sample());
  // Ticket and secret are identical, so only the nonce can make the two differ; repeating a nonce
  // under one AES-GCM key would break its guarantees.
  EXPECT_NE(a, b);
  EXPECT_TRUE(ring->Open(a, kBefore));
  EXPECT_TRUE(ring->Open(b, kBefore));
}

TEST(TicketTest, EveryTamperedByteIsRefused) {
  auto ring = Keyring::New({secretOf(0)});
  ASSERT_TRUE(ring);
  Sealed good = ring->Seal(sample());
  for (size_t i = 0; i < good.size(); ++i) {
    // Lowest and highest bit of each byte, header included. Starting from a new copy keeps every
    // case exactly one bit away from a ticket that opens.
    for (uint8_t flip : {0x01, 0x80}) {
      Sealed bad = good;
      bad[i] ^= flip;
      auto t = ring->Open(bad, kBefore);
      ASSERT_FALSE(t) << "byte " << i;
      EXPECT_TRUE(t.error().is(ErrRefused));
    }
  }
}

TEST(TicketTest, RefusalsLookAlike) {
  auto ring = Keyring::New({secretOf(0)});
  auto other = Keyring::New({secretOf(100)});
  ASSERT_TRUE(ring && other);
  Sealed good = ring->Seal(sample());
  // The extra byte is added before the table is built: its spans only borrow this storage, and a
  // later push_back could leave them dangling.
  std::vector<uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  struct Case {
    const char* name;
    std::span<const uint8_t> in;
    const Keyring* ring;
    Sys::time_point now;
  } cases[] = {
      {"another secret", good, &*other, kBefore},
      {"expired at the second", good, &*ring, sample().Expires},
      {"expired long ago", good, &*ring, sample().Expires + 24h},
      {"cut short", std::span(good).first(SealedSize - 1), &*ring, kBefore},
      {"one byte more", longer, &*ring, kBefore},
      {"empty", {}, &*ring, kBefore},
  };
  for (const auto& c : cases) {
    auto t = c.ring->Open(c.in, c.now);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(t.error().is(ErrRefused)) << c.name;
  }
  // Expiry is exclusive: refused at Expires itself, accepted one second earlier. This also shows
  // the ticket was good, so each refusal above came from its own case.
  EXPECT_TRUE(ring->Open(good, sample().Expires - 1s));
}

TEST(TicketTest, RotationFirstSealsAllOpen) {
  auto oldRing = Keyring::New({secretOf(100)});
  auto rotated = Keyring::New({secretOf(0), secretOf(100)});
  ASSERT_TRUE(oldRing && rotated);
  Sealed fromOld = oldRing->Seal(sample());
  EXPECT_TRUE(rotated->Open(fromOld, kBefore));
  Sealed fromNew = rotated->Seal(sample());
  EXPECT_EQ(fromNew[1], KeyID(secretOf(0)));
  // A ring without the new secret cannot open what it seals, so during a rotation the openers need
  // that secret before a sealer puts it first.
  EXPECT_FALSE(oldRing->Open(fromNew, kBefore));
  EXPECT_FALSE(Keyring::New({}));
}

class SecretFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_ / name; }
  testutil::ScratchDir dir_{"vb-ticket"};
};

TEST_F(SecretFileTest, WrittenSecretIsPrivateAndLoads) {
  std::string p = path("ticket.key");
  // The result is true on failure, the reverse of ReadSecret, whose result is true when a secret
  // was read.
  ASSERT_FALSE(WriteNewSecret(p));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(WriteNewSecret(p)) << "an existing secret must never be overwritten";

  auto ring = Keyring::Load({p});
  ASSERT_TRUE(ring) << ring.error().text();
  auto s = ReadSecret(p);
  ASSERT_TRUE(s);
  auto again = Keyring::New({*s});
  // Sealing with the loaded ring and opening with one built from ReadSecret shows that both routes
  // yield the same secret.
  EXPECT_TRUE(again->Open(ring->Seal(sample()), kBefore));
}

TEST_F(SecretFileTest, UnsafeOrMalformedFilesAreRefused) {
  // 64 hex digits make 32 bytes. Each case departs from this in one respect: 62 digits are still
  // whole bytes, and the "g" case keeps the length at 64.
  const std::string good(64, 'a');
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"group readable", good, 0640},
      {"world readable", good, 0604},
      {"too short", std::string(62, 'a'), 0600},
      {"not hex", std::string(63, 'a') + "g", 0600},
      {"two secrets", good + "\n" + good, 0600},
  };
  for (const auto& c : cases) {
    std::string p = path(c.name);
    std::ofstream(p) << c.content;
    // The mode is set explicitly because the one a new file gets depends on the process umask.
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    auto s = ReadSecret(p);
    EXPECT_FALSE(s) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().text().find(good), std::string::npos) << "secret text in an error";
    }
  }
  std::string ok = path("ok");
  // The control case: the same digits at mode 0600 load, and one trailing newline is tolerated.
  std::ofstream(ok) << good << "\n";
  ASSERT_EQ(chmod(ok.c_str(), 0600), 0);
  EXPECT_TRUE(ReadSecret(ok));
  EXPECT_FALSE(ReadSecret(path("missing")));
  EXPECT_FALSE(ReadSecret(dir_.Path()));
}

}  // namespace
}  // namespace vb::ticket
