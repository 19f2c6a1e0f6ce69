#include "internal/core/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace vb::core {
namespace {

// Fixed bytes, written by hand: a swapped shift or a little-endian slip changes them.
TEST(BytesTest, StoresMostSignificantByteFirstAndLoadsItBack) {
  std::array<uint8_t, 8> b{};
  StoreBE16(b.data(), 0x1234);
  EXPECT_EQ((std::array<uint8_t, 2>{b[0], b[1]}), (std::array<uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(LoadBE16(b.data()), 0x1234);

  StoreBE32(b.data(), 0x89ABCDEF);
  EXPECT_EQ((std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}),
            (std::array<uint8_t, 4>{0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(LoadBE32(b.data()), 0x89ABCDEFu);

  StoreBE64(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(b, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(LoadBE64(b.data()), 0x0102030405060708ull);

  // High bits must not be sign-extended on the way in.
  const std::array<uint8_t, 8> high{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  EXPECT_EQ(LoadBE16(high.data()), 0xFFFE);
  EXPECT_EQ(LoadBE32(high.data()), 0xFFFEFDFCu);
  EXPECT_EQ(LoadBE64(high.data()), 0xFFFEFDFCFBFAF9F8ull);
}

TEST(BytesTest, UsableAtCompileTime) {
  constexpr uint8_t b[2] = {0xAB, 0xCD};
  static_assert(LoadBE16(b) == 0xABCD);
}

}  // namespace
}  // namespace vb::core
