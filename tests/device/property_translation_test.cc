/*
 * Checks the translation between client property types and the camera's numbered properties. Two
 * table tests cover the value conversions, a banded lookup table and a linear scale. The others
 * pass types and values through SetPropertyByType and GetPropertyByType to a recording fake
 * camera, then compare what was written, read and returned. The result tells whether the type and
 * value are supported for the device, not whether the camera took them.
 */
#include "device/property_translation.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "device/ks_value_table.h"

namespace vidane::device {
namespace {

// Records the writes and answers reads from its values; -1 throughout when it has no handle.
class FakeControl : public CameraControl {
 public:
  // Logs the id before looking at the handle, so failed attempts show up too. An id missing from
  // values still returns 1 and leaves *value as the caller set it.
  int GetCameraProperty(std::uint32_t id, std::uint32_t* value) override {
    reads.push_back(id);
    if (!handle) return -1;
    if (auto it = values.find(id); it != values.end()) *value = it->second;
    return 1;
  }
  // A write without a handle is logged but not stored, so a later read cannot see it.
  int SetCameraProperty(std::uint32_t id, std::uint32_t value) override {
    writes.emplace_back(id, value);
    if (!handle) return -1;
    values[id] = value;
    return 1;
  }
  int Family11Mode() const override { return mode; }

  bool handle = true;
  int mode = 1;
  std::map<std::uint32_t, std::uint32_t> values;
  std::vector<std::uint32_t> reads;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
};

using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

DeviceRecord Family(std::int32_t family) {
  DeviceRecord r;
  r.family = family;
  return r;
}

TEST(ControlValueTableTest, BandsOfTwentyOneAndALastOfTwentyFive) {
  EXPECT_EQ(kControlValueTable[0], 10000);
  EXPECT_EQ(kControlValueTable[20], 10000);
  EXPECT_EQ(kControlValueTable[21], 5000);
  // Index 130 lies in the seventh band, 126 to 146, since 130 / 21 is 6.
  EXPECT_EQ(kControlValueTable[130], 120);
  EXPECT_EQ(kControlValueTable[146], 120);
  EXPECT_EQ(kControlValueTable[147], 100);
  EXPECT_EQ(kControlValueTable[230], 40);
  EXPECT_EQ(kControlValueTable[231], 33);
  EXPECT_EQ(kControlValueTable[255], 33);
  // Every band value reads back as the first index of its band, except 120.
  for (std::size_t i = 0; i <= 231; i += 21) {
    const std::uint32_t value = static_cast<std::uint32_t>(kControlValueTable[i]);
    // 120 is checked on its own below: its answer, 126, is also what a value outside the table
    // gives, as 7 shows.
    if (value == 120) continue;
    // The last band reads back as its last index: 33 gives 255, not 231, so the top client value
    // survives a round trip.
    EXPECT_EQ(ControlValueIndex(value), i == 231 ? 255u : i) << value;
  }
  EXPECT_EQ(ControlValueIndex(120), 126u);
  EXPECT_EQ(ControlValueIndex(7), 126u);
}

TEST(ScaledValueTest, KnownPointsAndEveryValueSurvivesARoundTrip) {
  // The points up to 256 fit 1 + v * 9999 / 255, rounded to the nearest integer: 254 gives 9960.79
  // and so 9961. Neighbouring client values land about 39 apart, which leaves room for the inverse
  // to recover each one.
  EXPECT_EQ(ScaleToCamera(0), 1u);
  EXPECT_EQ(ScaleToCamera(1), 40u);
  EXPECT_EQ(ScaleToCamera(128), 5020u);
  EXPECT_EQ(ScaleToCamera(254), 9961u);
  EXPECT_EQ(ScaleToCamera(255), 10000u);
  EXPECT_EQ(ScaleFromCamera(10000), 255u);
  EXPECT_EQ(ScaleFromCamera(1), 0u);
  for (std::uint32_t v = 0; v <= 255; ++v) EXPECT_EQ(ScaleFromCamera(ScaleToCamera(v)), v) << v;
  // Beyond the client range: no wrap.
  EXPECT_EQ(ScaleToCamera(256), 10039u);
  EXPECT_EQ(ScaleToCamera(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// Type 0 splits its value into two flags, bit 0 to property 5 and bit 1 to property 6, so 2 writes
// {5, 0} and {6, 1}. Type 8 goes through the band table, where 130 becomes 120. Types 22 and 24
// turn a nonzero value into 1, type 9 writes 1 for 12345, and type 27 turns 3 into 0. Types 19, 20
// and 29 are accepted without a write.
TEST(PropertyTranslationTest, SetWritesTheTranslatedProperty) {
  struct Case {
    std::int32_t type;
    std::uint32_t value;
    Writes want;
  };
  const Case cases[] = {
      {0, 0, {{5, 0}, {6, 0}}},
      {0, 1, {{5, 1}, {6, 0}}},
      {0, 2, {{5, 0}, {6, 1}}},
      {0, 3, {{5, 1}, {6, 1}}},
      {2, 0, {{8, 1}}},
      {2, 255, {{8, 10000}}},
      {3, 128, {{10, 5020}}},
      {7, 1, {{11, 40}}},
      {8, 130, {{23, 120}}},
      {8, 0, {{23, 10000}}},
      {8, 255, {{23, 33}}},
      {9, 12345, {{31, 1}}},
      {13, 0xDEADBEEF, {{18, 0xDEADBEEF}}},
      {14, 254, {{29, 9961}}},
      {21, 255, {{14, 10000}}},
      {22, 7, {{15, 1}}},
      {22, 0, {{15, 0}}},
      {23, 0, {{28, 1}}},
      {24, 0x100, {{32, 1}}},
      {25, 9, {{54, 9}}},
      {26, 4, {{26, 4}}},
      {27, 1, {{56, 1}}},
      {27, 2, {{56, 2}}},
      {27, 3, {{56, 0}}},
      {30, 6, {{1, 6}}},
      {31, 44, {{97, 44}}},
      {102, 1, {{87, 1}}},
      {105, 2, {{90, 2}}},
      {107, 3, {{92, 3}}},
      {108, 5, {{74, 5}}},
      {19, 5, {}},
      {20, 5, {}},
      {29, 5, {}},
  };
  const DeviceRecord record = Family(7);
  for (const Case& c : cases) {
    FakeControl camera;
    EXPECT_EQ(SetPropertyByType(&camera, &record, c.type, c.value), 1) << "type " << c.type;
    // Writes compare in order, so property 5 has to go out before property 6.
    EXPECT_EQ(camera.writes, c.want) << "type " << c.type << " value " << c.value;
    EXPECT_TRUE(camera.reads.empty());
  }
}

// Reading is not always the mirror of writing. For type 0 only a camera value of exactly 1 counts
// as a set flag, so 2 and 2 read as 0, while type 22 reads 3 as 1. Type 26 is written to property
// 26 but read from 55, and type 15 answers 5 with no camera values at all.
TEST(PropertyTranslationTest, GetReadsAndTranslatesBack) {
  struct Case {
    std::int32_t type;
    std::map<std::uint32_t, std::uint32_t> camera;
    std::uint32_t want;
  };
  const Case cases[] = {
      {0, {{5, 1}, {6, 1}}, 3},
      {0, {{5, 1}, {6, 0}}, 1},
      {0, {{5, 0}, {6, 1}}, 2},
      {0, {{5, 2}, {6, 2}}, 0},
      {2, {{8, 10000}}, 255},
      {3, {{10, 5020}}, 128},
      {7, {{11, 1}}, 0},
      {8, {{23, 120}}, 126},
      {8, {{23, 33}}, 255},
      {8, {{23, 10000}}, 0},
      {13, {{18, 99}}, 99},
      {14, {{29, 40}}, 1},
      {15, {}, 5},
      {21, {{14, 9961}}, 254},
      {22, {{15, 3}}, 1},
      {23, {{28, 10000}}, 255},
      {24, {{32, 0}}, 0},
      {25, {{54, 17}}, 17},
      {26, {{26, 1}, {55, 2}}, 2},
      {27, {{56, 2}}, 2},
      {27, {{56, 9}}, 0},
      {30, {{1, 3}}, 3},
      {31, {{97, 8}}, 8},
      {103, {{88, 11}}, 11},
      {106, {{91, 12}}, 12},
      {108, {{74, 13}}, 13},
  };
  const DeviceRecord record = Family(7);
  for (const Case& c : cases) {
    FakeControl camera;
    camera.values = c.camera;
    // None of the cases expects this start value, so a call that returns 1 without storing a
    // result fails.
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(GetPropertyByType(&camera, &record, c.type, &value), 1) << "type " << c.type;
    EXPECT_EQ(value, c.want) << "type " << c.type;
    EXPECT_TRUE(camera.writes.empty());
  }
}

// Support is separate for each direction: type 9 can only be set and type 15 only read. A refused
// read must also leave the caller's value alone, which the 42 shows.
TEST(PropertyTranslationTest, TypesWithoutARowAreUnsupportedAndTouchNothing) {
  const DeviceRecord record = Family(6);
  struct Case {
    std::int32_t type;
    bool set;
    bool get;
  };
  const Case cases[] = {
      {1, false, false},  {4, false, false},          {9, true, false},    {15, false, true},
      {28, false, false}, {32, false, false},         {101, false, false}, {109, false, false},
      {-1, false, false}, {0x7FFFFFFF, false, false},
  };
  for (const Case& c : cases) {
    FakeControl camera;
    std::uint32_t value = 42;
    EXPECT_EQ(SetPropertyByType(&camera, &record, c.type, 1), c.set ? 1 : 0) << c.type;
    EXPECT_EQ(GetPropertyByType(&camera, &record, c.type, &value), c.get ? 1 : 0) << c.type;
    if (!c.get) {
      EXPECT_EQ(value, 42u) << c.type;
      EXPECT_TRUE(camera.reads.empty()) << c.type;
    }
    if (!c.set) {
      EXPECT_TRUE(camera.writes.empty()) << c.type;
    }
  }
}

// Type 0 takes 0 to 3 and type 8 takes table indexes 0 to 255. The first value past each end must
// be refused before anything is written; for type 8 it would index beyond the table.
TEST(PropertyTranslationTest, OutOfRangeValuesOfModeAndControlValueAreRefused) {
  FakeControl camera;
  const DeviceRecord record = Family(7);
  EXPECT_EQ(SetPropertyByType(&camera, &record, 0, 4), 0);
  EXPECT_EQ(SetPropertyByType(&camera, &record, 8, 256), 0);
  EXPECT_EQ(SetPropertyByType(&camera, &record, 8, 0xFFFFFFFF), 0);
  EXPECT_TRUE(camera.writes.empty());
}

// Setting works for families 6, 10, 11 and 13 whatever the mode, but reading on family 11 also
// needs a nonzero mode. Even a successful call leaves the value at 42 and touches no camera
// property.
TEST(PropertyTranslationTest, TypeSixteenDependsOnTheFamilyAndTheModeByte) {
  struct Case {
    std::optional<std::int32_t> family;
    int mode;
    int set;
    int get;
  };
  const Case cases[] = {
      {6, 1, 1, 1},  {10, 1, 1, 1}, {13, 1, 1, 1}, {11, 1, 1, 1},           {11, 2, 1, 1},
      {11, 0, 1, 0}, {7, 1, 0, 0},  {0, 1, 0, 0},  {std::nullopt, 1, 0, 0},
  };
  for (const Case& c : cases) {
    FakeControl camera;
    camera.mode = c.mode;
    std::optional<DeviceRecord> record;
    if (c.family) record = Family(*c.family);
    // A null record stands for no known device and is refused like an unsupported family.
    const DeviceRecord* r = record ? &*record : nullptr;
    std::uint32_t value = 42;
    EXPECT_EQ(SetPropertyByType(&camera, r, 16, 1), c.set) << c.family.value_or(-1);
    EXPECT_EQ(GetPropertyByType(&camera, r, 16, &value), c.get) << c.family.value_or(-1);
    EXPECT_EQ(value, 42u);
    EXPECT_TRUE(camera.writes.empty());
    EXPECT_TRUE(camera.reads.empty());
  }
}

// The fake's -1 and a null camera are both hidden from the caller, so a result of 1 does not prove
// that a value reached or came from a camera.
TEST(PropertyTranslationTest, WithoutADeviceSupportedTypesStillReportOne) {
  const DeviceRecord record = Family(7);
  FakeControl no_handle;
  no_handle.handle = false;
  std::uint32_t value = 0;
  EXPECT_EQ(SetPropertyByType(&no_handle, &record, 2, 128), 1);
  EXPECT_EQ(GetPropertyByType(&no_handle, &record, 2, &value), 1);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(GetPropertyByType(nullptr, &record, 8, &value), 1);
  EXPECT_EQ(value, 126u);  // nothing read: 0 is no band value
  EXPECT_EQ(SetPropertyByType(nullptr, &record, 0, 3), 1);
}

}  // namespace
}  // namespace vidane::device
