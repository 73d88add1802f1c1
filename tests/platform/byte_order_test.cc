/*
 * Writes integers into byte arrays at odd offsets, checks where single bytes land and reads the
 * values back, for little-endian 16, 32 and 64 bits and big-endian 16 bits.
 */
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace vidane::platform {
namespace {

// Unaligned positions and values whose every byte differs, so that a swapped or shifted byte
// shows.
TEST(ByteOrderTest, LittleEndianValuesRoundTripAtAnyPosition) {
  std::array<std::uint8_t, 12> b{};
  PutU16(&b[1], 0xA1B2);
  EXPECT_EQ(b[1], 0xB2);
  EXPECT_EQ(b[2], 0xA1);
  EXPECT_EQ(GetU16(&b[1]), 0xA1B2);

  PutU32(&b[3], 0x01020304);
  EXPECT_EQ((std::array<std::uint8_t, 4>{b[3], b[4], b[5], b[6]}),
            (std::array<std::uint8_t, 4>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(GetU32(&b[3]), 0x01020304u);

  // Overwrites the earlier values on purpose; the eight bytes fill positions 1 to 8, lowest byte
  // first.
  PutU64(&b[1], 0x1122334455667788ull);
  EXPECT_EQ(b[1], 0x88);
  EXPECT_EQ(b[8], 0x11);
  EXPECT_EQ(GetU64(&b[1]), 0x1122334455667788ull);

  // In two's complement -2 is 0xFFFFFFFE, so reading it unsigned checks the stored bits apart from
  // the sign conversion.
  PutI32(&b[5], -2);
  EXPECT_EQ(GetU32(&b[5]), 0xFFFFFFFEu);
  EXPECT_EQ(GetI32(&b[5]), -2);
}

TEST(ByteOrderTest, BigEndianSixteenBitsPutTheHighByteFirst) {
  std::array<std::uint8_t, 3> b{};
  PutBigEndianU16(&b[1], 0x01A4);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[2], 0xA4);
  EXPECT_EQ(GetBigEndianU16(&b[1]), 0x01A4);
}

}  // namespace
}  // namespace vidane::platform
