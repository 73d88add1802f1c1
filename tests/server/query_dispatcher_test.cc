/*
 * Checks what a client's Query answers for each kind of query, mostly with no open camera. Tests
 * fill the answer block with 0xAB, call Ask, and then compare the result code, the bytes written
 * and the client's last error, so a byte still holding 0xAB shows that the query left it alone.
 * State is prepared first through the fixture: cameras in the device list, a stored last camera,
 * or a planted error code. Queries differ in how they treat a block of the wrong size, some
 * refusing it and others cutting the record to fit, and the tests pin down which does which.
 */
#include "server/query_dispatcher.h"

#include <gtest/gtest.h>

#include "clients/client_fixture.h"
#include "clients/last_camera.h"
#include "server/dispatch_helpers.h"

namespace vidane::server {
namespace {

namespace p = vidane::protocol;

using clients::CameraClient;
using clients::testing::ClientFixture;
using com::S_FALSE;
using com::S_OK;
using core::Process;
using core::ServerLockGuard;
using device::DeviceRecord;
using namespace testing;

class QueryTest : public ClientFixture {
 protected:
  QueryTest() : client_(NewClient()) {}

  // Plants an error code under the server lock, so a test can tell a query that resets the code
  // from one that leaves it.
  void SetError(std::int32_t code) {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    client_->set_last_error(code);
  }
  // Saves a record with the given state and list position as the last camera and returns the same
  // record, so a test can compare the answer with it byte for byte.
  DeviceRecord StoreLastCamera(std::int32_t state, std::uint16_t position = 0) {
    DeviceRecord record;
    record.state = state;
    record.list_position = position;
    std::snprintf(record.friendly_name, sizeof record.friendly_name, "Stored Camera");
    clients::SaveLastCamera(store_.get(), record);
    return record;
  }

  CameraClient* client_;
};

// The 1024-byte block is far larger than the answers checked elsewhere here, so a refusal comes
// from the query or sub number and not from lack of room.
TEST_F(QueryTest, UnknownQueriesWriteNothing) {
  const std::pair<std::int32_t, std::int32_t> unknown[] = {
      {0, 0},  {1, 0},  {3, 0}, {4, 0}, {7, 0}, {12, 0}, {22, 0}, {27, 0},
      {32, 0}, {98, 0}, {6, 1}, {9, 1}, {9, 4}, {26, 1}, {28, 1}, {29, 1}};
  for (auto [query, sub] : unknown) {
    Bytes out = Block(1024, 0xAB);
    EXPECT_EQ(Ask(client_, query, sub, &out), S_FALSE) << query << "/" << sub;
    EXPECT_EQ(out, Block(1024, 0xAB)) << query << "/" << sub;
  }
}

TEST_F(QueryTest, ScalarQueriesNeedFourBytes) {
  // Three bytes cannot hold the 32-bit answer. The query must then write nothing, not even a
  // partial value, and keep the planted code 5, which is kNoSuchIndex. A null block is refused as
  // well.
  for (std::int32_t query : {2, 11, 13, 18, 19, 20, 99}) {
    SetError(5);
    Bytes out = Block(3, 0xAB);
    EXPECT_EQ(Ask(client_, query, 0, &out), S_FALSE) << query;
    EXPECT_EQ(out, Block(3, 0xAB)) << query;
    EXPECT_EQ(LastError(client_), protocol::error::kNoSuchIndex) << query;
    EXPECT_EQ(Ask(client_, query, 0, nullptr), S_FALSE) << query;
  }
}

// Reading the error also clears it: the first read gives 9 and the second gives 0. The camera
// count query clears it too, so the planted 6 is gone after the count of 2 has been returned.
TEST_F(QueryTest, LastErrorIsReturnedOnceAndQuery13ResetsIt) {
  SetError(9);
  Bytes out = Block(4);
  EXPECT_EQ(Ask(client_, p::query::kLastError, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 9);
  EXPECT_EQ(Ask(client_, p::query::kLastError, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 0);

  AddCamera(0, 7);
  AddCamera(1, 11);
  SetError(6);
  EXPECT_EQ(Ask(client_, p::query::kCameraCount, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 2);
  EXPECT_EQ(LastError(client_), protocol::error::kNone);
}

// With two cameras the valid indexes are 0 and 1, so both 2 and -1 are refused. A refused index
// still writes four bytes, and out[4] shows that it writes no more than those.
TEST_F(QueryTest, DeviceAtIndex) {
  AddCamera(0, 7, "First");
  DeviceRecord* second = AddCamera(1, 11, "Second");
  // Index equal to the count: error 5, and the first four bytes hold the block's size.
  for (std::int32_t index : {2, -1}) {
    Bytes out = Block(100, 0xAB);
    EXPECT_EQ(Ask(client_, p::query::kCamera, index, &out), S_FALSE);
    EXPECT_EQ(GetI32(out, 0), 100);
    EXPECT_EQ(out[4], 0xAB);
    EXPECT_EQ(LastError(client_), protocol::error::kNoSuchIndex);
  }
  // The 600-byte block is larger than the 544-byte record, so the last 56 bytes must stay as they
  // were.
  Bytes whole = Block(600, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kCamera, 1, &whole), S_OK);
  EXPECT_EQ(std::memcmp(whole.data(), second, sizeof *second), 0);
  EXPECT_EQ(whole[544], 0xAB);  // never more than a record
  // A 12-byte block receives the start of the record. Its first field still reads 544, the size of
  // the whole record, and not the 12 bytes that were copied.
  Bytes part = Block(12);
  EXPECT_EQ(Ask(client_, p::query::kCamera, 1, &part), S_OK);
  EXPECT_EQ(GetI32(part, 0), 544);
}

// Index 0 equals the count of 0, so it is refused like an index past the end, and the block's own
// size, 8, is written.
TEST_F(QueryTest, DeviceAtIndexOnAnEmptyList) {
  Bytes out = Block(8);
  EXPECT_EQ(Ask(client_, p::query::kCamera, 0, &out), S_FALSE);
  EXPECT_EQ(GetI32(out, 0), 8);
  EXPECT_EQ(LastError(client_), protocol::error::kNoSuchIndex);
}

// Unlike a bad index, a missing camera writes nothing at all, not even the block's size.
TEST_F(QueryTest, OpenCameraRecordWithoutACamera) {
  Bytes out = Block(100, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kOpenCamera, 0, &out), S_FALSE);
  EXPECT_EQ(out, Block(100, 0xAB));
  EXPECT_EQ(LastError(client_), protocol::error::kNoCamera);
  // The position of the open camera needs one.
  EXPECT_EQ(Ask(client_, p::query::kOpenCameraPosition, 0, &out), S_FALSE);
}

// The position is taken from the record the caller passes as input, so the query works with no
// camera in the list. Without that input it fails with kNoFormat.
TEST_F(QueryTest, ListPositionOfAPassedRecord) {
  Bytes out = Block(4);
  EXPECT_EQ(Ask(client_, p::query::kListPosition, 0, &out), S_FALSE);
  EXPECT_EQ(LastError(client_), protocol::error::kNoFormat);
  DeviceRecord record;
  // A 16-bit position of 0xFFFE must come back as 65534; sign extension would turn it into -2.
  record.list_position = 0xFFFE;
  Bytes in(sizeof record);
  std::memcpy(in.data(), &record, sizeof record);
  EXPECT_EQ(Ask(client_, p::query::kListPosition, 0, &out, &in), S_OK);
  EXPECT_EQ(GetI32(out, 0), 0xFFFE);  // zero-extended
  // An input of 273 bytes is refused, although the full record was accepted just before.
  Bytes short_in = Block(273);
  EXPECT_EQ(Ask(client_, p::query::kListPosition, 0, &out, &short_in), S_FALSE);
}

// The first four bytes of the answer hold the number of bytes copied: 544 for a 600-byte block,
// 100 for a 100-byte one. This differs from the camera query, which keeps 544 even when the record
// is cut.
TEST_F(QueryTest, LastCameraIsCopiedForAtMostARecord) {
  Bytes out = Block(600, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kLastCamera, 0, &out), S_FALSE);
  const DeviceRecord stored = StoreLastCamera(0, 3);
  EXPECT_EQ(Ask(client_, p::query::kLastCamera, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 544);
  // The comparison starts at byte 4 because the answer's first field holds the copied length and
  // not the stored record's own bytes; 4 + 540 covers the 544-byte record.
  EXPECT_EQ(std::memcmp(out.data() + 4, reinterpret_cast<const std::uint8_t*>(&stored) + 4, 540),
            0);
  EXPECT_EQ(out[544], 0xAB);
  Bytes small = Block(100);
  EXPECT_EQ(Ask(client_, p::query::kLastCamera, 0, &small), S_OK);
  EXPECT_EQ(GetI32(small, 0), 100);
}

// The order of the steps matters. The empty device list is checked first and writes -1, then a
// list with a camera but no stored record, and last a stored record whose position 5 is returned.
TEST_F(QueryTest, LastCameraPosition) {
  Bytes out = Block(4);
  // An empty DeviceList answers -1.
  EXPECT_EQ(Ask(client_, p::query::kLastCameraPosition, 0, &out), S_FALSE);
  EXPECT_EQ(GetI32(out, 0), -1);
  AddCamera(0, 7);
  EXPECT_EQ(Ask(client_, p::query::kLastCameraPosition, 0, &out), S_FALSE);  // nothing stored yet
  StoreLastCamera(0, 5);
  EXPECT_EQ(Ask(client_, p::query::kLastCameraPosition, 0, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 5);
}

// With no stored camera the query reports S_FALSE but still writes code 3, so a caller has to look
// at the block and not only at the result.
TEST_F(QueryTest, Availability) {
  Bytes out = Block(4);
  EXPECT_EQ(Ask(client_, p::query::kAvailability, 0, &out), S_FALSE);
  EXPECT_EQ(GetI32(out, 0), 3);
  struct Case {
    std::int32_t state;
    bool released;
    std::int32_t code;
  };
  // Stored states 1 and 4 are returned unchanged whether or not the cameras are released. Only
  // state 0 depends on the flag: it gives 6 when released and 2 otherwise.
  const Case cases[] = {{1, false, 1}, {4, false, 4}, {1, true, 1},
                        {0, true, 6},  {0, false, 2}, {4, true, 4}};
  for (const Case& c : cases) {
    StoreLastCamera(c.state);
    SetReleasedForTest(c.released);
    EXPECT_EQ(Ask(client_, p::query::kAvailability, 0, &out), S_OK);
    EXPECT_EQ(GetI32(out, 0), c.code) << c.state << " " << c.released;
  }
}

// The zero-filled input asks about position 0. No client has a camera open, so the answer is 0
// with S_OK, whereas leaving out the input is refused.
TEST_F(QueryTest, PositionInUseWithoutCameras) {
  AddCamera(0, 7);
  Bytes in = Block(4);
  Bytes out = Block(4, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kCameraInUse, 0, &out, &in), S_OK);
  EXPECT_EQ(GetI32(out, 0), 0);
  EXPECT_EQ(Ask(client_, p::query::kCameraInUse, 0, &out), S_FALSE);
}

// A 24-byte block has room to spare and is still refused, because the size must match exactly. The
// accepted block gets 20, 320, 240 and 24 in its first four fields, and the fifth keeps its old
// bytes.
TEST_F(QueryTest, StillSizeNeedsExactlyTwentyBytes) {
  Bytes wrong = Block(24, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kStillSize, p::still_size::kGet, &wrong), S_FALSE);
  EXPECT_EQ(wrong, Block(24, 0xAB));
  Bytes out = Block(20, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kStillSize, p::still_size::kGet, &out), S_OK);
  EXPECT_EQ(GetI32(out, 0), 20);
  EXPECT_EQ(GetI32(out, 4), 320);
  EXPECT_EQ(GetI32(out, 8), 240);
  EXPECT_EQ(GetI32(out, 12), 24);
  EXPECT_EQ(GetI32(out, 16), static_cast<std::int32_t>(0xABABABAB));  // not written
}

// These queries accept a block of another size and copy as much as fits. The size field gives the
// full record size even when the copy is shorter.
TEST_F(QueryTest, ClientRecordsAreCutAtTheBlock) {
  Bytes format = Block(100, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kVideoFormat, p::video_format::kGet, &format), S_OK);
  EXPECT_EQ(GetI32(format, 0), 64);
  EXPECT_EQ(GetI32(format, 20), 320);
  EXPECT_EQ(GetI32(format, 24), 240);
  EXPECT_EQ(format[64], 0xAB);
  // Two bytes receive only the low half of the size field, which on a little-endian machine is 64
  // followed by 0.
  Bytes two = Block(2, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kVideoFormat, p::video_format::kGet, &two), S_OK);
  EXPECT_EQ(two[0], 64);
  EXPECT_EQ(two[1], 0);

  Bytes audio = Block(30, 0xAB);
  // The planted 4 shows that the audio format query resets the error code.
  SetError(4);
  EXPECT_EQ(Ask(client_, p::query::kCapture, p::capture::kAudioFormat, &audio), S_OK);
  EXPECT_EQ(GetI32(audio, 0), 24);
  EXPECT_EQ(GetI32(audio, 4), 0);
  EXPECT_EQ(GetI32(audio, 16), 0);
  EXPECT_EQ(GetI32(audio, 20), 0);
  EXPECT_EQ(audio[24], 0xAB);
  EXPECT_EQ(LastError(client_), protocol::error::kNone);
  {
    ServerLockGuard g(Process().server_lock);
    g.Acquire();
    // The unary plus makes a temporary, so the macro's reference parameters do not bind to the
    // struct's field directly.
    EXPECT_EQ(+client_->audio_format().format_tag, 1);
  }

  // Of the 16 bytes, 12 are written as three zero fields, and byte 12 is the first one left alone.
  Bytes status = Block(16, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kCapture, p::capture::kStatus, &status), S_OK);
  EXPECT_EQ(GetI32(status, 0), 0);
  EXPECT_EQ(GetI32(status, 4), 0);
  EXPECT_EQ(GetI32(status, 8), 0);
  EXPECT_EQ(status[12], 0xAB);

  // The compression record is 16 bytes long, so this 8-byte block gets its size field and the one
  // after it.
  Bytes compression = Block(8);
  EXPECT_EQ(Ask(client_, p::query::kCapture, p::capture::kCompression, &compression), S_OK);
  EXPECT_EQ(GetI32(compression, 0), 16);
  EXPECT_EQ(GetI32(compression, 4), 0x30355649);
}

TEST_F(QueryTest, CameraQueriesFailWithoutACamera) {
  struct Row {
    std::int32_t query, sub;
    std::size_t in_size;
  };
  // The third column is the size of the input block, and 0 means that no input is passed. Each row
  // must fail without writing to the answer or setting an error code.
  const Row rows[] = {{5, 3, 0},   {10, 0, 0}, {26, 2, 64}, {26, 3, 64}, {26, 4, 0},
                      {26, 5, 64}, {28, 3, 0}, {29, 2, 20}, {30, 0, 0},  {31, 1, 16}};
  for (const Row& r : rows) {
    SetError(0);
    Bytes in = Block(r.in_size);
    Bytes out = Block(64, 0xAB);
    EXPECT_EQ(Ask(client_, r.query, r.sub, &out, r.in_size ? &in : nullptr), S_FALSE)
        << r.query << "/" << r.sub;
    EXPECT_EQ(out, Block(64, 0xAB)) << r.query << "/" << r.sub;
    EXPECT_EQ(LastError(client_), protocol::error::kNone) << r.query << "/" << r.sub;
  }
  // Asking whether there is a camera is itself valid without one, so it answers 0 with S_OK.
  Bytes has = Block(4, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kHasCamera, 0, &has), S_OK);
  EXPECT_EQ(GetI32(has, 0), 0);
}

TEST_F(QueryTest, RegistryValueRead) {
  // The path starts at byte 4, the value name at 516 and the 32-bit value at 644, which makes 648
  // bytes in all.
  Bytes block = Block(648, 0xAB);
  const std::string path = "HKEY_CURRENT_USER\\Software\\VidaneTest\\Values";
  // The block is filled with 0xAB, so the terminator has to be written explicitly or the path
  // would run on into the fill.
  PutString(block, 4, path + '\0');
  PutString(block, 516, std::string("Missing") + '\0');
  EXPECT_EQ(Ask(client_, p::query::kRegistryValue, p::settings::kReadValue, &block), S_FALSE);
  EXPECT_EQ(GetI32(block, 644), 0);
  // The key was created by the read.
  EXPECT_TRUE(
      store_->OpenKey(platform::RegistryRoot::kCurrentUser, "Software\\VidaneTest\\Values").ok());
  // A path that does not parse reads 0 as well; a short block is left alone.
  Bytes bad = Block(648);
  PutString(bad, 4, "HKCU\\Software");
  // The 9 shows that the failed read really writes 0 and does not just leave the zero that was
  // already there.
  PutI32(bad, 644, 9);
  EXPECT_EQ(Ask(client_, p::query::kRegistryValue, p::settings::kReadValue, &bad), S_FALSE);
  EXPECT_EQ(GetI32(bad, 644), 0);
  Bytes short_block = Block(647, 0xAB);
  EXPECT_EQ(Ask(client_, p::query::kRegistryValue, p::settings::kReadValue, &short_block), S_FALSE);
  EXPECT_EQ(short_block, Block(647, 0xAB));
}

}  // namespace
}  // namespace vidane::server
