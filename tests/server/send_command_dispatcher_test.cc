/*
 * Checks how a client's SendCommand reads its parameter blocks, what it stores, and what it
 * reports through the result and the last error. A test builds a block, passes it with Send, and
 * then looks at the client under the server lock or reads the setting back with Ask. The result
 * and the error code are separate answers: some commands return S_FALSE after storing their data,
 * and closing without a camera returns S_OK with an error set. Tests that expect the error code to
 * be left alone first set it to 77.
 */
#include "server/send_command_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/client_fixture.h"
#include "server/dispatch_helpers.h"

namespace vidane::server {
namespace {

namespace p = vidane::protocol;

using clients::CameraClient;
using clients::testing::ClientFixture;
using clients::testing::Posted;
using com::S_FALSE;
using com::S_OK;
using core::Process;
using core::ServerLockGuard;
using ::testing::ElementsAre;
using namespace testing;

constexpr const char* kKey = "HKEY_CURRENT_USER\\Software\\VidaneTest\\Client";

class SendCommandTest : public ClientFixture {
 protected:
  SendCommandTest() : client_(NewClient()) {}

  // Sets the error code to a marker so a test can see it left alone.
  void MarkError(std::int32_t code = 77) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    client_->set_last_error(code);
  }
  // Returns a copy taken under the lock, so the caller can compare it after the lock is released.
  clients::ImageSize StillSize() {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    return client_->still_size();
  }

  CameraClient* client_;
};

struct ShortBlockCase {
  std::int32_t command, sub;
  std::size_t size;  // one byte short of what the command reads
};

// A block shorter than the bytes a command reads is refused and changes nothing.
TEST_F(SendCommandTest, ShortBlocksAreRefusedWithoutChange) {
  // Identify, for example, reads a 4-byte head and two 256-byte fields, 516 bytes in all, so 515
  // must be refused.
  const ShortBlockCase cases[] = {
      {1, 0, 515},  {3, 0, 543},  {5, 1, 3},    {6, 1, 3},    {6, 5, 15},
      {9, 1, 519},  {9, 2, 519},  {10, 2, 31},  {11, 0, 3},   {11, 1, 3},
      {12, 0, 259}, {12, 2, 259}, {12, 3, 775}, {12, 4, 775}, {26, 1, 27},
  };
  for (const ShortBlockCase& c : cases) {
    MarkError();
    // The fill is not zero, so a command that read part of a short block would leave visible text
    // or numbers in the client.
    Bytes block = Block(c.size, 'x');
    EXPECT_EQ(Send(client_, c.command, c.sub, &block), S_FALSE) << c.command << "/" << c.sub;
    EXPECT_EQ(LastError(client_), 77) << c.command << "/" << c.sub;
  }
  {
    // Looks at the stored state after all the cases have run, since a refused command could still
    // have changed something without touching the error code.
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_TRUE(client_->application_name().empty());
    EXPECT_FALSE(client_->capture_configured());
    EXPECT_EQ(+client_->audio_format().channels, 0);
    EXPECT_TRUE(Process().client_window_list.Empty());
  }
  // A null block where one is needed is refused the same way.
  for (std::int32_t command : {1, 5, 11}) {
    MarkError();
    EXPECT_EQ(Send(client_, command, 0), S_FALSE);
    EXPECT_EQ(LastError(client_), 77);
  }
}

TEST_F(SendCommandTest, UnknownCommandsLeaveTheErrorCodeAlone) {
  // Includes known commands with sub numbers they do not have, such as 6/7 or 12/5, beside command
  // numbers that are unknown altogether. The 1024-byte block rules out a refusal for being too
  // short.
  const std::pair<std::int32_t, std::int32_t> unknown[] = {
      {0, 0}, {2, 0}, {7, 0},  {27, 0}, {30, 0}, {32, 0}, {99, 0}, {-1, 0}, {6, 0},
      {6, 7}, {9, 3}, {10, 3}, {11, 2}, {12, 5}, {23, 0}, {26, 0}, {28, 3}, {29, 0}};
  for (auto [command, sub] : unknown) {
    MarkError();
    Bytes block = Block(1024);
    EXPECT_EQ(Send(client_, command, sub, &block), S_FALSE) << command << "/" << sub;
    EXPECT_EQ(LastError(client_), 77) << command << "/" << sub;
  }
}

// A 300-character name runs past its 256-byte field into the key field: the name is read to
// its field's end, and what lies in the key field is the key.
TEST_F(SendCommandTest, IdentifyWithA300CharacterName) {
  std::string name(300, 'a');
  // A repeating alphabet makes a shifted or wrongly cut copy differ from the expected text, which
  // a run of equal letters would hide.
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
  Bytes block = Block(516);
  // The 300 characters fill bytes 4 to 303. The name field ends at byte 259, so the last 44
  // characters fall into the key field at 260, where the zero fill ends them.
  PutString(block, 4, name);
  EXPECT_EQ(Send(client_, p::command::kIdentify, 0, &block), S_OK);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_EQ(client_->application_name(), name.substr(0, 256));
    EXPECT_EQ(client_->settings_key(), name.substr(256));
  }
  // A key field without a terminator is read to its end as well; an empty key leaves the
  // stored one.
  Bytes again = Block(516);
  PutString(again, 4, "brillcam.exe");
  // Fills the key field up to the last byte of the 516-byte block, so only the field's length can
  // stop the read.
  PutString(again, 260, std::string(256, 'k'));
  EXPECT_EQ(Send(client_, p::command::kIdentify, 0, &again), S_OK);
  PutString(again, 260, std::string(256, '\0'));
  EXPECT_EQ(Send(client_, p::command::kIdentify, 0, &again), S_OK);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_EQ(client_->application_name(), "brillcam.exe");
  EXPECT_EQ(client_->settings_key(), std::string(256, 'k'));
}

TEST_F(SendCommandTest, StillSizeNeedsExactlyTwentyBytes) {
  // One size is too small and one too large. Both hold a plausible 160 by 120, so the unchanged
  // 320 by 240 shows that the refusal came before anything was stored.
  for (std::size_t size : {16u, 24u}) {
    Bytes block = Block(size);
    PutI32(block, 4, 160);
    PutI32(block, 8, 120);
    EXPECT_EQ(Send(client_, p::command::kStillSize, p::still_size::kSet, &block), S_FALSE) << size;
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(StillSize(), (clients::ImageSize{320, 240}));
  }
  Bytes block = Block(20);
  PutI32(block, 0, 20);
  PutI32(block, 4, 640);
  PutI32(block, 8, 480);
  EXPECT_EQ(Send(client_, p::command::kStillSize, p::still_size::kSet, &block), S_OK);
  EXPECT_EQ(StillSize(), (clients::ImageSize{640, 480}));
}

// S_FALSE does not mean that nothing happened here: the query afterwards returns the same 16 bytes
// that were sent.
TEST_F(SendCommandTest, CompressionIsStoredButReportedAsNotDone) {
  Bytes block = Block(16);
  PutI32(block, 0, 16);
  PutI32(block, 4, 0x47504A4D);  // MJPG
  PutI32(block, 8, 7500);
  PutI32(block, 12, 30);
  EXPECT_EQ(Send(client_, p::command::kCapture, p::capture::kCompression, &block), S_FALSE);
  Bytes out = Block(16);
  EXPECT_EQ(Ask(client_, p::query::kCapture, p::capture::kCompression, &out), S_OK);
  EXPECT_EQ(out, block);
}

TEST_F(SendCommandTest, AudioFormatIsDerivedFromChannelsRateAndBits) {
  MarkError();
  // Only channels, rate and bits are filled in. The first field stays 0 and the command still
  // accepts the block.
  Bytes block = Block(16);
  PutI32(block, 4, 2);
  PutI32(block, 8, 22050);
  PutI32(block, 12, 16);
  EXPECT_EQ(Send(client_, p::command::kCapture, p::capture::kAudioFormat, &block), S_OK);
  EXPECT_EQ(LastError(client_), protocol::error::kNone);
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  const clients::WaveFormat& f = client_->audio_format();
  EXPECT_EQ(+f.format_tag, 1);
  EXPECT_EQ(+f.channels, 2);
  EXPECT_EQ(+f.samples_per_second, 22050u);
  EXPECT_EQ(+f.bits_per_sample, 16);
  // Two channels of 16 bits take 2 * 16 / 8 = 4 bytes per sample frame, and 22050 frames a second
  // at 4 bytes each give 88200 bytes.
  EXPECT_EQ(+f.block_align, 4);
  EXPECT_EQ(+f.average_bytes_per_second, 88200u);
  EXPECT_EQ(+f.extra_size, 0);
}

// The write returns S_FALSE, so the proof that it took place is the separate read, which finds
// 1234 under the same key and name.
TEST_F(SendCommandTest, RegistryValueWriteReportsNotDoneYetWrites) {
  Bytes block = Block(648);
  PutString(block, 4, kKey);
  PutString(block, 516, "Counter");
  PutI32(block, 644, 1234);
  EXPECT_EQ(Send(client_, p::command::kSettings, p::settings::kWriteValue, &block), S_FALSE);
  // A new block with 0 in the value field, so the 1234 found there can only come from the
  // registry.
  Bytes read = Block(648);
  PutString(read, 4, kKey);
  PutString(read, 516, "Counter");
  EXPECT_EQ(Ask(client_, p::query::kRegistryValue, p::settings::kReadValue, &read), S_OK);
  EXPECT_EQ(GetI32(read, 644), 1234);
}

// The number at offset 516 selects what is loaded or saved. With 1 alone both directions fail
// without a camera, but with 4 added, making 5, the load succeeds.
TEST_F(SendCommandTest, SettingsWithoutACamera) {
  Bytes block = Block(520);
  PutString(block, 4, kKey);
  PutI32(block, 516, 1);
  EXPECT_EQ(Send(client_, p::command::kSettings, p::settings::kLoad, &block), S_FALSE);
  EXPECT_EQ(Send(client_, p::command::kSettings, p::settings::kSave, &block), S_FALSE);
  PutI32(block, 516, 4 | 1);
  EXPECT_EQ(Send(client_, p::command::kSettings, p::settings::kLoad, &block), S_OK);
}

// A window handle can be registered once across all clients. The second client's attempt is
// refused, and its own window still reads 0 while the first client's reads 0x1234.
TEST_F(SendCommandTest, NotificationWindowsRegisterOnce) {
  CameraClient* other = NewClient();
  Bytes window = Block(4);
  PutI32(window, 0, 0x1234);
  EXPECT_EQ(Send(client_, p::command::kNotifyWindow, 0, &window), S_OK);
  EXPECT_EQ(Send(other, p::command::kNotifyWindow, 0, &window), S_FALSE);
  Bytes out = Block(4);
  EXPECT_EQ(Ask(other, p::query::kNotifyWindow, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 0);
  EXPECT_EQ(Ask(client_, p::query::kNotifyWindow, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 0x1234);
  // Sub-command 1 succeeds for this handle although the client's sub-command 0 was refused, and
  // repeating it is refused.
  EXPECT_EQ(Send(other, p::command::kNotifyWindow, 1, &window), S_OK);
  EXPECT_EQ(Send(other, p::command::kNotifyWindow, 1, &window), S_FALSE);
}

// Follows one release and restore cycle. The notification window has to be registered first, since
// the posted messages are how the test sees that clients are told of each change.
TEST_F(SendCommandTest, ReleasingAllCamerasRefusesOpensUntilAllowedAgain) {
  AddCamera(0, 7);
  windows_.Open(21);
  Bytes window = Block(4);
  PutI32(window, 0, 21);
  ASSERT_EQ(Send(client_, p::command::kNotifyWindow, 0, &window), S_OK);

  EXPECT_EQ(Send(client_, p::command::kReleaseCameras, 0), S_OK);
  EXPECT_THAT(windows_.TakePosted(), ElementsAre(Posted{21, p::notify::kCameraOpenFailed, 0, 0}));
  // The refused open resets the planted 77 to no error, so a client learns of the refusal from
  // S_FALSE alone.
  MarkError();
  EXPECT_EQ(Send(client_, p::command::kOpenCamera, 0), S_FALSE);
  EXPECT_EQ(LastError(client_), protocol::error::kNone);
  Bytes out = Block(4);
  EXPECT_EQ(Ask(client_, p::query::kLastError, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 0);

  EXPECT_EQ(Send(client_, p::command::kRestoreCameras, 0), S_OK);
  EXPECT_THAT(windows_.TakePosted(), ElementsAre(Posted{21, p::notify::kCamerasChanged, 0, 0}));
  // Allowed again: without a camera layer the open fails as an open that could not be built.
  EXPECT_EQ(Send(client_, p::command::kOpenCamera, 0), S_FALSE);
  EXPECT_EQ(LastError(client_), protocol::error::kOpenFailed);
}

// Goes through three failures in turn: no camera in the list, a record that matches none, and a
// record that matches but cannot be opened. Each has its own error code.
TEST_F(SendCommandTest, OpenReportsMissingAndUnknownCameras) {
  EXPECT_EQ(Send(client_, p::command::kOpenCamera, 0), S_FALSE);
  EXPECT_EQ(LastError(client_), protocol::error::kNoSuchIndex);
  AddCamera(0, 7);
  device::DeviceRecord wanted;
  // The list holds only the camera added with 0 and 7, so ordinal 3 finds nothing, while ordinal 0
  // below matches it and gets as far as the open.
  wanted.ordinal = 3;
  wanted.family = 7;
  Bytes block(sizeof wanted);
  std::memcpy(block.data(), &wanted, sizeof wanted);
  EXPECT_EQ(Send(client_, p::command::kOpenCamera, 0, &block), S_FALSE);
  EXPECT_EQ(LastError(client_), protocol::error::kUnknownCamera);
  wanted.ordinal = 0;
  std::memcpy(block.data(), &wanted, sizeof wanted);
  EXPECT_EQ(Send(client_, p::command::kOpenCamera, 0, &block), S_FALSE);
  EXPECT_EQ(LastError(client_), protocol::error::kOpenFailed);
  // A failed open must not leave the client holding a camera.
  Bytes has = Block(4);
  EXPECT_EQ(Ask(client_, p::query::kHasCamera, 0, &has), S_OK);
  EXPECT_EQ(GetI32(has, 0), 0);
}

TEST_F(SendCommandTest, CloseWithoutACameraSucceedsWithError2) {
  EXPECT_EQ(Send(client_, p::command::kCloseCamera, 0), S_OK);
  EXPECT_EQ(LastError(client_), protocol::error::kNoCamera);
}

TEST_F(SendCommandTest, CameraCommandsFailWithoutACamera) {
  struct Row {
    std::int32_t command, sub;
    std::size_t size;
  };
  // A size of 0 means that no parameter block is passed. Each row also gets a 1024-byte second
  // block, so none fails for want of somewhere to put an answer.
  const Row rows[] = {{5, 3, 4},   {6, 1, 796}, {6, 2, 0},    {6, 3, 0},  {10, 0, 32},
                      {10, 1, 0},  {10, 2, 32}, {12, 0, 260}, {12, 1, 0}, {23, 1, 0},
                      {26, 1, 64}, {28, 1, 0},  {28, 2, 0},   {31, 5, 16}};
  for (const Row& r : rows) {
    MarkError();
    Bytes block = Block(r.size);
    Bytes out = Block(1024);
    // This row's block carries its own size, 796, in its first four bytes.
    if (r.command == 6 && r.sub == 1) PutI32(block, 0, 796);
    EXPECT_EQ(Send(client_, r.command, r.sub, r.size ? &block : nullptr, &out), S_FALSE)
        << r.command << "/" << r.sub;
  }
  // The capture request is kept although it could not start.
  ServerLockGuard g(Process().server_lock);
  g.Acquire();
  EXPECT_TRUE(client_->capture_configured());
}

// The sound is only stored, so it works without a camera. The block is zero-filled, which ends the
// path copied to offset 4.
TEST_F(SendCommandTest, ShutterSoundAndMissingMappings) {
  MarkError();
  Bytes still = Block(776);
  PutString(still, 4, "/usr/share/sounds/click.wav");
  EXPECT_EQ(Send(client_, p::command::kStill, p::still::kShutterSound, &still), S_OK);
  EXPECT_EQ(LastError(client_), protocol::error::kNone);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    EXPECT_EQ(client_->shutter_sound(), "/usr/share/sounds/click.wav");
  }
  Bytes mapping = Block(776);
  PutString(mapping, 4, "vidane-test-no-such-mapping");
  // Writes 1,048,576 into the last four bytes of the 776-byte block. Both commands must fail
  // because no mapping has the given name.
  PutI32(mapping, 772, 1 << 20);
  EXPECT_EQ(Send(client_, p::command::kStill, p::still::kToMapping, &mapping), S_FALSE);
  EXPECT_EQ(Send(client_, p::command::kStill, p::still::kHardwareToMapping, &mapping), S_FALSE);
}

}  // namespace
}  // namespace vidane::server
