/*
 * Runs RegistryKey and the last-camera functions against a real registry store in a temporary
 * directory, which the fixture opens anew for each test. Values get into the store either as raw
 * bytes through the fixture, which can plant sizes and lengths that need refusing, or through
 * RegistryKey's own writers. They are then read back through RegistryKey, so the tests see its
 * defaults, its validation and its round trips. The settings tests share one key path, and a fresh
 * RegistryKey must be opened on it before its values can be read.
 */
#include "clients/registry_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "clients/last_camera.h"
#include "platform/temp_dir.h"

namespace vidane::clients {
namespace {

// Names the same key as the root and subkey that Store passes to the store directly. The two
// spellings must change together, or raw values land where RegistryKey does not look.
constexpr const char* kPath = "HKEY_CURRENT_USER\\Software\\VidaneTest\\App";

class RegistryKeyTest : public ::testing::Test {
 protected:
  // The check is an EXPECT because a fatal ASSERT cannot be used in a constructor. If the open
  // fails, store_ stays null.
  RegistryKeyTest() {
    auto opened = platform::RegistryStore::Open(dir_ / "registry.db");
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) store_ = std::move(opened.value());
  }

  // Stores raw bytes under the settings key, as another program might have.
  void Store(std::string_view name, platform::RegistryType type, std::vector<std::uint8_t> data) {
    // CreateKey must also succeed on an existing key: StoredSizesAreValidated comes through here
    // twice for every case.
    auto key = store_->CreateKey(platform::RegistryRoot::kCurrentUser, "Software\\VidaneTest\\App");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(store_->SetValue(key->key, name, type, data).ok());
  }
  // The value is eight bytes: the width in the first four and the height in the last four, both in
  // the host's byte order.
  void StoreSize(std::string_view name, std::int32_t w, std::int32_t h) {
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &w, 4);
    std::memcpy(bytes.data() + 4, &h, 4);
    Store(name, platform::RegistryType::kBinary, bytes);
  }

  // Declared before store_, so the store is destroyed before its directory object.
  platform::testing::TempDir dir_;
  std::unique_ptr<platform::RegistryStore> store_;
};

TEST_F(RegistryKeyTest, OpenCreatesTheKeyWithItsClass) {
  RegistryKey key(store_.get());
  ASSERT_TRUE(key.Open(kPath));
  // Looks the key up through the store itself, so the check does not rest on what RegistryKey
  // reports.
  auto opened = store_->OpenKey(platform::RegistryRoot::kCurrentUser, "Software\\VidaneTest\\App");
  ASSERT_TRUE(opened.ok());
  auto cls = store_->KeyClass(*opened);
  ASSERT_TRUE(cls.ok());
  EXPECT_EQ(*cls, "DEFAULT_CLASS");
}

TEST_F(RegistryKeyTest, UnparsablePathsAndNoStoreDoNotOpen) {
  RegistryKey key(store_.get());
  EXPECT_FALSE(key.Open("HKEY_CURRENT_USER"));
  EXPECT_FALSE(key.Open("HKCU\\Software"));
  EXPECT_FALSE(key.is_open());
  RegistryKey without(nullptr);
  EXPECT_FALSE(without.Open(kPath));
}

// The first pass never opens the key and the second opens it with no values stored; both must give
// the same defaults.
TEST_F(RegistryKeyTest, MissingValuesAndAClosedKeyReadTheDefaults) {
  for (bool open : {false, true}) {
    RegistryKey key(store_.get());
    if (open) {
      ASSERT_TRUE(key.Open(kPath));
    }
    EXPECT_EQ(key.ReadVideoSize(), (ImageSize{320, 240}));
    // A missing still size reads as the default video size, not the still default.
    EXPECT_EQ(key.ReadStillSize(), (ImageSize{320, 240}));
    EXPECT_EQ(key.ReadShutterSound(), "");
    EXPECT_EQ(key.ReadSmartMode(), 1);
    EXPECT_EQ(key.ReadMotionSensitivity(), 166);
    const WaveFormat audio = key.ReadAudioFormat();
    // The unary plus hands the macro a promoted copy instead of a reference to the member. The
    // defaults agree with each other: 11025 samples of one 8-bit channel make 11025 bytes per
    // second.
    EXPECT_EQ(+audio.format_tag, 1);
    EXPECT_EQ(+audio.channels, 1);
    EXPECT_EQ(+audio.samples_per_second, 11025u);
    EXPECT_EQ(+audio.average_bytes_per_second, 11025u);
    EXPECT_EQ(+audio.block_align, 1);
    EXPECT_EQ(+audio.bits_per_sample, 8);
    EXPECT_EQ(+audio.extra_size, 0);
  }
}

struct SizeCase {
  std::int32_t w, h;
  ImageSize video;  // as ImageSize_Width reads back
  ImageSize still;  // as ImageSize_Still_Width reads back
};

TEST_F(RegistryKeyTest, StoredSizesAreValidated) {
  const SizeCase cases[] = {
      // Width and height are checked on their own for the video size.
      {640, 768, {640, 768}, {640, 480}},
      {352, 288, {320, 240}, {640, 480}},
      {160, 1024, {160, 1024}, {640, 480}},
      // Still sizes only as whole pairs; anything else is the still default.
      {640, 480, {640, 480}, {640, 480}},
      {1280, 960, {1280, 960}, {1280, 960}},
      {1600, 1200, {320, 240}, {1600, 1200}},  // 1200 is no video height
      {2048, 1536, {320, 240}, {2048, 1536}},
      {2304, 1728, {320, 240}, {2304, 1728}},
      {1280, 1024, {1280, 1024}, {640, 480}},
  };
  // Both values are overwritten on every pass and read through a new RegistryKey. For 1280 x 1024,
  // width and height each pass for video, but the pair is no still size, so the still reads as 640
  // x 480.
  for (const SizeCase& c : cases) {
    StoreSize(pref::kVideoSize, c.w, c.h);
    StoreSize(pref::kStillSize, c.w, c.h);
    RegistryKey key(store_.get());
    ASSERT_TRUE(key.Open(kPath));
    EXPECT_EQ(key.ReadVideoSize(), c.video) << c.w << "x" << c.h;
    EXPECT_EQ(key.ReadStillSize(), c.still) << c.w << "x" << c.h;
  }
}

// A size takes 8 bytes, so 12 are too many. Cutting the data to fit would also show: the filler 7
// would appear in the sample rate and the letters in the sound path.
TEST_F(RegistryKeyTest, ValuesLargerThanTheirSizeReadAsMissing) {
  Store(pref::kVideoSize, platform::RegistryType::kBinary, std::vector<std::uint8_t>(12, 0));
  Store(pref::kAudioFormat, platform::RegistryType::kBinary, std::vector<std::uint8_t>(19, 7));
  Store(pref::kShutterSound, platform::RegistryType::kString, std::vector<std::uint8_t>(300, 'a'));
  RegistryKey key(store_.get());
  ASSERT_TRUE(key.Open(kPath));
  EXPECT_EQ(key.ReadVideoSize(), (ImageSize{320, 240}));
  EXPECT_EQ(+key.ReadAudioFormat().samples_per_second, 11025u);
  EXPECT_EQ(key.ReadShutterSound(), "");
}

TEST_F(RegistryKeyTest, WrittenPreferencesReadBack) {
  {
    // The writing key goes out of scope before the reading one opens, so the values must come from
    // the store and not from state kept in the object.
    RegistryKey key(store_.get());
    ASSERT_TRUE(key.Open(kPath));
    EXPECT_TRUE(key.WriteVideoSize({640, 480}));
    EXPECT_TRUE(key.WriteStillSize({1280, 960}));
    EXPECT_TRUE(key.WriteColorDepth(24));
    EXPECT_TRUE(key.WriteShutterSound("/tmp/click.wav"));
    // The numbers fit together: 2 channels of 16 bits make a block of 4 bytes, and 44100 blocks
    // make 176400 bytes per second.
    EXPECT_TRUE(key.WriteAudioFormat(WaveFormat{1, 2, 44100, 176400, 4, 16, 0}));
    EXPECT_TRUE(key.WriteSmartMode(0));
    EXPECT_TRUE(key.WriteMotionSensitivity(99));
  }
  RegistryKey key(store_.get());
  ASSERT_TRUE(key.Open(kPath));
  EXPECT_EQ(key.ReadVideoSize(), (ImageSize{640, 480}));
  EXPECT_EQ(key.ReadStillSize(), (ImageSize{1280, 960}));
  EXPECT_EQ(key.ReadShutterSound(), "/tmp/click.wav");
  EXPECT_EQ(+key.ReadAudioFormat().samples_per_second, 44100u);
  EXPECT_EQ(key.ReadSmartMode(), 0);
  EXPECT_EQ(key.ReadMotionSensitivity(), 99);
  std::uint32_t depth = 0;
  EXPECT_TRUE(key.ReadDword(pref::kColorDepth, &depth));
  EXPECT_EQ(depth, 24u);
  // Starts at a nonzero value to show that a failed ReadDword sets its output to 0 and does not
  // leave it alone.
  std::uint32_t missing = 5;
  EXPECT_FALSE(key.ReadDword("Nothing", &missing));
  EXPECT_EQ(missing, 0u);
}

TEST_F(RegistryKeyTest, LastCameraRoundTrip) {
  EXPECT_FALSE(ReadLastCamera(store_.get()).has_value());
  device::DeviceRecord record;
  record.ordinal = 2;
  record.family = 14;
  record.state = device::DeviceRecord::kStateRemoved;
  std::strcpy(record.friendly_name, "USB Camera");
  SaveLastCamera(store_.get(), record);
  std::optional<device::DeviceRecord> read = ReadLastCamera(store_.get());
  ASSERT_TRUE(read.has_value());
  // Compares the whole record byte for byte, so saving and reading may not adjust any field, the
  // removed state included.
  EXPECT_EQ(std::memcmp(&*read, &record, sizeof record), 0);
  EXPECT_FALSE(ReadLastCamera(nullptr).has_value());
}

}  // namespace
}  // namespace vidane::clients
