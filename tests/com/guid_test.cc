/*
 * Checks the GUID type: the literal, the parser and formatter for the braced text form, the null
 * test and the hash. The tests compare against kSample, whose text has uneven digits, so swapped
 * or misplaced bytes would show.
 */
#include "com/guid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vidane::com {
namespace {

constexpr Guid kSample = GuidLiteral("{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}");

TEST(GuidTest, LiteralFillsFieldsInTextOrder) {
  EXPECT_EQ(kSample.data1, 0xA7F20C93u);
  EXPECT_EQ(kSample.data2, 0x3E5Bu);
  EXPECT_EQ(kSample.data3, 0x4D18u);
  // The last two text groups are stored byte by byte from left to right: B6C7 gives 0xB6 then
  // 0xC7, with no swap.
  const std::uint8_t tail[8] = {0xB6, 0xC7, 0x0E, 0x9D, 0x4F, 0x82, 0xA3, 0x51};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kSample.data4[i], tail[i]) << i;
}

TEST(GuidTest, ParseAndFormatRoundTrip) {
  auto g = ParseGuid("{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, kSample);
  EXPECT_EQ(FormatGuid(*g), "{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}");
}

TEST(GuidTest, ParseAcceptsLowerCaseAndFormatsUpperCase) {
  auto g = ParseGuid("{a7f20c93-3e5b-4d18-b6c7-0e9d4f82a351}");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, kSample);
  EXPECT_EQ(FormatGuid(Guid{}), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(Guid{}.IsNull());
  EXPECT_FALSE(kSample.IsNull());
}

TEST(GuidTest, ParseRefusesOtherForms) {
  const char* bad[] = {
      "",
      "A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351",     // no braces
      "{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351",    // no closing brace
      "A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}",    // no opening brace
      "{A7F20C93-3E5B-4D18-B6C70E9D4F82A351}",    // missing dash
      "{A7F20C933E5B-4D18-B6C7-0E9D4F82A351-}",   // dash moved
      "{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A35}",    // one digit short
      "{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A3512}",  // one digit long
      "{G7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}",   // not hex
      "{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A35 }",   // blank
      "{+7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}",   // sign
      " {A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}",  // leading blank
      "(A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351)",   // wrong brackets
  };
  // The text is streamed so that a failure names the form that was wrongly accepted.
  for (const char* text : bad) EXPECT_FALSE(ParseGuid(text).has_value()) << text;
}

TEST(GuidTest, HashSeparatesGuidsThatDifferInOneField) {
  Guid a = kSample, b = kSample, c = kSample;
  // Flipping the lowest bit turns the last byte from 0x51 into 0x50, and on the next line data3
  // from 0x4D18 into 0x4D19.
  b.data4[7] ^= 1;
  c.data3 ^= 1;
  std::unordered_set<Guid, GuidHash> set{a, b, c};
  EXPECT_EQ(set.size(), 3u);
  // Equal GUIDs must hash alike, or a lookup in an unordered container would miss them.
  EXPECT_EQ(GuidHash{}(a), GuidHash{}(kSample));
}

}  // namespace
}  // namespace vidane::com
