/*
 * Checks the framing of messages between client and server, and the payloads inside the frames. An
 * encoder's output is flattened into one byte vector, ParseFrame splits it into header and
 * payload, and a payload decoder turns the rest back into fields. Other tests patch single bytes
 * or the length field of a valid frame to separate input that is merely incomplete from input that
 * is malformed. Size limits depend on the frame type and are judged from the header, before the
 * payload has arrived.
 */
#include "ipc/wire_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc/ipc_test_util.h"
#include "ipc/vidane_ctrl.h"
#include "platform/byte_order.h"

namespace vidane::ipc {
namespace {

using testing::Flatten;

// Overwrites four bytes in place. It neither grows the vector nor checks bounds, so at + 4 must
// not exceed its size. The tests use it mostly on offset 12, the header's payload length.
void PutU32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  platform::PutU32(v.data() + at, x);
}

TEST(WireFormatTest, HeaderLayoutIsLittleEndian) {
  // The 16 header bytes are the magic, a 16-bit version 1, a 16-bit type 5, the request id and the
  // payload length 4. The object id follows as the payload. Every byte of both ids differs, so a
  // swapped order cannot go unnoticed.
  auto bytes = Flatten(EncodeRelease(0x01020304, 0xA1B2C3D4));
  const std::uint8_t expected[] = {'V', 'I', 'D', 'N', 1, 0, 5,    0,    4,    3,
                                   2,   1,   4,   0,   0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
  // Must stop the test on a mismatch, or memcmp below could read past the shorter buffer.
  ASSERT_EQ(bytes.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

TEST(WireFormatTest, ActivateRoundTrip) {
  auto bytes = Flatten(EncodeActivate(7, {CLSID_VidaneCtrl, IVidaneCtrl::kIid}));
  ParsedFrame f = ParseFrame(bytes);
  ASSERT_EQ(f.status, ParseStatus::kFrame);
  EXPECT_EQ(f.header.type, FrameType::kActivate);
  EXPECT_EQ(f.header.request_id, 7u);
  // Consumed counts header and payload together, which is where the next frame would start.
  EXPECT_EQ(f.consumed, bytes.size());
  auto a = DecodeActivate(f.payload);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->clsid, CLSID_VidaneCtrl);
  EXPECT_EQ(a->iid, IVidaneCtrl::kIid);

  // A failure status does not suppress the object id; both fields are carried as given.
  auto reply = Flatten(EncodeActivateReply(7, {com::CO_E_SERVER_EXEC_FAILURE, 42}));
  auto r = DecodeActivateReply(ParseFrame(reply).payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, com::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(r->object_id, 42u);
}

// How each kind of block travels: null and empty stay apart, and sizes the receiver must refuse
// arrive as declared, without data.
TEST(WireFormatTest, CallBlocksTravelAsDeclared) {
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  // Presence follows the pointer and size is copied as declared, but data is sent only for a
  // non-null pointer with a positive size. With size -3 the receiver sees a present block of size
  // -3 and no bytes, which CheckBlock's rules can then refuse.
  struct Case {
    const char* name;
    const std::uint8_t* ptr;
    std::int32_t size;
    bool present;
    std::size_t wire_bytes;
  } cases[] = {
      {"null", nullptr, 0, false, 0},
      {"empty", data, 0, true, 0},
      {"bytes", data, 5, true, 5},
      {"negative", data, -3, true, 0},
      {"null with size", nullptr, 4, false, 0},
  };
  for (const Case& c : cases) {
    // Runs each case once through param and once through param2, leaving the other at its default.
    // A flag or size written to the wrong block then shows up in the checks on b or on other.
    for (int which = 0; which < 2; ++which) {
      CallArgs args;
      args.object_id = 9;
      args.method = Method::kQuery;
      args.command = -1;
      args.sub_command = 2;
      args.flags = 3;
      (which == 0 ? args.param : args.param2) = c.ptr;
      (which == 0 ? args.param_size : args.param2_size) = c.size;
      auto bytes = Flatten(EncodeCall(11, args));
      ParsedFrame f = ParseFrame(bytes);
      ASSERT_EQ(f.status, ParseStatus::kFrame) << c.name;
      auto call = DecodeCall(f.payload);
      ASSERT_TRUE(call) << c.name;
      EXPECT_EQ(call->object_id, 9u);
      EXPECT_EQ(call->method, Method::kQuery);
      EXPECT_EQ(call->command, -1);
      EXPECT_EQ(call->sub_command, 2);
      EXPECT_EQ(call->flags, 3);
      const BlockView& b = which == 0 ? call->param : call->param2;
      const BlockView& other = which == 0 ? call->param2 : call->param;
      EXPECT_EQ(b.present, c.present) << c.name;
      EXPECT_EQ(b.size, c.size) << c.name;
      ASSERT_EQ(b.bytes.size(), c.wire_bytes) << c.name;
      // memcmp needs valid pointers even for a length of zero, and an empty block may have a null
      // one.
      if (c.wire_bytes) {
        EXPECT_EQ(std::memcmp(b.bytes.data(), data, c.wire_bytes), 0);
      }
      EXPECT_FALSE(other.present);
    }
  }
}

TEST(WireFormatTest, CallReplyRoundTrip) {
  std::uint8_t block[3] = {9, 8, 7};
  // S_FALSE is a success code other than S_OK, so a reply that reduced the status to success or
  // failure would lose it.
  const auto bytes = Flatten(EncodeCallReply(1, com::S_FALSE, block, 3));
  auto r = DecodeCallReply(ParseFrame(bytes).payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, com::S_FALSE);
  EXPECT_TRUE(r->param2.present);
  ASSERT_EQ(r->param2.bytes.size(), 3u);
  EXPECT_EQ(r->param2.bytes[2], 7);
  // The encoded frame is a temporary that is gone after this statement, so the checks below read
  // just the presence flag and the status, not block bytes.
  auto none = DecodeCallReply(
      ParseFrame(Flatten(EncodeCallReply(1, com::E_INVALIDARG, nullptr, 0))).payload);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->param2.present);
  EXPECT_EQ(none->status, com::E_INVALIDARG);
}

TEST(WireFormatTest, RecordsAndStatusReplies) {
  const std::uint8_t record[] = {1, 2, 3};
  // A plain record is the whole payload with nothing added, hence 3 bytes in and 3 bytes out.
  auto bytes = Flatten(EncodeRecord(FrameType::kWindowPost, 0, record));
  ParsedFrame f = ParseFrame(bytes);
  ASSERT_EQ(f.status, ParseStatus::kFrame);
  EXPECT_EQ(f.header.type, FrameType::kWindowPost);
  ASSERT_EQ(f.payload.size(), 3u);
  auto status = DecodeStatusReply(
      ParseFrame(Flatten(EncodeStatusReply(FrameType::kRegisterWindowReply, 5, com::E_NOTIMPL)))
          .payload);
  EXPECT_EQ(status, com::E_NOTIMPL);
  const std::uint8_t answer[] = {7, 0, 0, 0};
  // A record reply puts the 4-byte status ahead of the record, and a failing status still brings
  // its record along. Three bytes cannot hold the status, so that input is refused below.
  const auto reply_bytes = Flatten(EncodeRecordReply(6, com::E_FAIL, answer));
  auto reply = DecodeRecordReply(ParseFrame(reply_bytes).payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, com::E_FAIL);
  EXPECT_EQ(std::vector<std::uint8_t>(reply->record.begin(), reply->record.end()),
            std::vector<std::uint8_t>(answer, answer + 4));
  EXPECT_FALSE(DecodeRecordReply(std::span(answer).first(3)));
  EXPECT_TRUE(IsClientToServer(FrameType::kRegisterWindow));
  EXPECT_FALSE(IsClientToServer(FrameType::kWindowPost));
  EXPECT_FALSE(IsClientToServer(FrameType::kCallReply));
}

// Control requests go to the server as opaque bytes; their replies carry a status and bytes, and
// both are bounded like the window records.
TEST(WireFormatTest, ControlFramesCarryOpaqueBytes) {
  const std::uint8_t request[] = {'l', 'i', 's', 't', '\n'};
  const auto bytes = Flatten(EncodeRecord(FrameType::kControl, 3, request));
  ParsedFrame f = ParseFrame(bytes);
  ASSERT_EQ(f.status, ParseStatus::kFrame);
  EXPECT_EQ(f.header.type, FrameType::kControl);
  // Byte 6 is the low byte of the type. Checking the raw number matters because a round trip would
  // still pass if encoder and decoder both moved to another one.
  EXPECT_EQ(bytes[6], 10);
  EXPECT_EQ(f.header.request_id, 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(f.payload.begin(), f.payload.end()),
            std::vector<std::uint8_t>(request, request + sizeof request));
  EXPECT_TRUE(IsClientToServer(FrameType::kControl));
  EXPECT_FALSE(IsClientToServer(FrameType::kControlReply));

  const std::uint8_t answer[] = {'o', 'k', '\n'};
  const auto reply_bytes =
      Flatten(EncodeRecordReply(FrameType::kControlReply, 3, com::S_OK, answer));
  EXPECT_EQ(reply_bytes[6], 11);
  ParsedFrame rf = ParseFrame(reply_bytes);
  ASSERT_EQ(rf.status, ParseStatus::kFrame);
  EXPECT_EQ(rf.header.type, FrameType::kControlReply);
  auto reply = DecodeRecordReply(rf.payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, com::S_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(reply->record.begin(), reply->record.end()),
            std::vector<std::uint8_t>(answer, answer + sizeof answer));

  // The limits: a record of kMaxRecordSize bytes, plus the status in a reply.
  FrameHeader h;
  auto control = Flatten(EncodeRecord(FrameType::kControl, 1, {}));
  EXPECT_EQ(ParseFrame(control).status, ParseStatus::kFrame);
  // Only the length field changes; no payload of that size is built. ParseFrameHeader can accept
  // it because it does not wait for the payload.
  PutU32(control, 12, kMaxRecordSize);
  EXPECT_EQ(ParseFrameHeader(control, &h), ParseStatus::kFrame);
  PutU32(control, 12, kMaxRecordSize + 1);
  EXPECT_EQ(ParseFrameHeader(control, &h), ParseStatus::kMalformed);
  auto control_reply = Flatten(EncodeRecordReply(FrameType::kControlReply, 1, com::S_OK, {}));
  // The 4 extra bytes are the status, so the record itself has the same limit in both directions.
  PutU32(control_reply, 12, kMaxRecordSize + 4);
  EXPECT_EQ(ParseFrameHeader(control_reply, &h), ParseStatus::kFrame);
  PutU32(control_reply, 12, kMaxRecordSize + 5);
  EXPECT_EQ(ParseFrameHeader(control_reply, &h), ParseStatus::kMalformed);
}

TEST(WireFormatTest, PartialInputNeedsMore) {
  const std::uint8_t p[4] = {1, 2, 3, 4};
  CallArgs args;
  args.param = p;
  args.param_size = 4;
  auto bytes = Flatten(EncodeCall(1, args));
  // The frame is 16 + 32 + 4 = 52 bytes, so this tries prefixes of 0 to 51 bytes. Those below 16
  // cut the header and the rest cut the payload; neither may be reported as malformed, or a slow
  // sender would look like a broken one.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(ParseFrame(std::span(bytes).first(n)).status, ParseStatus::kNeedMore) << n;
  }
  // Two frames back to back: the first is found and consumed alone.
  auto two = bytes;
  // Copies from bytes, not from two, because a vector may not insert a range of its own elements.
  two.insert(two.end(), bytes.begin(), bytes.end());
  ParsedFrame f = ParseFrame(two);
  ASSERT_EQ(f.status, ParseStatus::kFrame);
  EXPECT_EQ(f.consumed, bytes.size());
}

TEST(WireFormatTest, MalformedHeaders) {
  // A release payload is 4 bytes, so setting the length to 5 already exceeds the limit for its
  // type. Setting byte 7 to 1 turns type 5 into 0x0105, which is caught only if both type bytes
  // are read.
  auto good = Flatten(EncodeRelease(1, 1));
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } cases[] = {
      {"magic", 0, 'X'},       {"version", 4, 2},        {"type zero", 6, 0},
      {"type unknown", 6, 13}, {"type high byte", 7, 1}, {"length over type limit", 12, 5},
  };
  for (const Case& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    FrameHeader h;
    EXPECT_EQ(ParseFrameHeader(bad, &h), ParseStatus::kMalformed) << c.name;
    // With the length set to 5 the payload is also a byte short, yet the answer must be malformed,
    // not a request for more: further input could not mend the header.
    EXPECT_EQ(ParseFrame(bad).status, ParseStatus::kMalformed) << c.name;
  }
}

TEST(WireFormatTest, LengthLimitsPerType) {
  auto frame = Flatten(EncodeCall(1, {}));
  FrameHeader h;
  // The fixed part of a call is 32 bytes, followed by up to two blocks of at most kMaxBlockSize
  // each. The limit itself is allowed and one byte more is not.
  const std::uint32_t call_limit = 32 + 2 * static_cast<std::uint32_t>(kMaxBlockSize);
  EXPECT_EQ(MaxPayloadSize(FrameType::kCall), call_limit);
  PutU32(frame, 12, call_limit);
  EXPECT_EQ(ParseFrameHeader(frame, &h), ParseStatus::kFrame);
  PutU32(frame, 12, call_limit + 1);
  EXPECT_EQ(ParseFrameHeader(frame, &h), ParseStatus::kMalformed);
  // Adding the 16-byte header to this length in 32 bits would wrap to 15, so the length has to be
  // compared with the limit on its own.
  PutU32(frame, 12, 0xFFFFFFFF);
  EXPECT_EQ(ParseFrameHeader(frame, &h), ParseStatus::kMalformed);

  auto post = Flatten(EncodeRecord(FrameType::kWindowPost, 0, {}));
  PutU32(post, 12, kMaxRecordSize + 1);
  EXPECT_EQ(ParseFrameHeader(post, &h), ParseStatus::kMalformed);
}

TEST(WireFormatTest, PayloadDecodersRefuseOtherLayouts) {
  const std::uint8_t p[4] = {1, 2, 3, 4};
  CallArgs args;
  args.param = p;
  args.param_size = 4;
  auto call = Flatten(EncodeCall(1, args));
  // Without the header, 36 bytes remain: the 32-byte fixed part and the 4-byte block. The decoder
  // must accept them unchanged, otherwise the refusals below would prove nothing.
  std::vector<std::uint8_t> payload(call.begin() + kFrameHeaderSize, call.end());
  ASSERT_TRUE(DecodeCall(payload));

  auto shorter = payload;
  shorter.pop_back();  // a declared block longer than what follows
  EXPECT_FALSE(DecodeCall(shorter));
  auto longer = payload;
  longer.push_back(0);  // bytes after the blocks
  EXPECT_FALSE(DecodeCall(longer));
  // Byte 4 starts the method number, and 2 is not an accepted method.
  auto method = payload;
  method[4] = 2;
  EXPECT_FALSE(DecodeCall(method));
  auto flag = payload;
  flag[20] = 2;  // presence flags are 0 or 1
  EXPECT_FALSE(DecodeCall(flag));
  auto reserved = payload;
  reserved[22] = 1;
  EXPECT_FALSE(DecodeCall(reserved));
  // Offset 24 holds the first block's size. A negative size decodes as a block without data, but a
  // positive one must be backed by bytes in the payload.
  auto huge = payload;
  PutU32(huge, 24, 0x7FFFFFFF);  // far more than the payload holds
  EXPECT_FALSE(DecodeCall(huge));
  // One byte less than the fixed part of a call.
  EXPECT_FALSE(DecodeCall(std::span(payload).first(31)));

  // These inputs have the wrong length for their layout, whatever their content: two 16-byte ids
  // need 32 bytes, a release takes exactly 4 and a status needs 4.
  EXPECT_FALSE(DecodeActivate(std::span(payload).first(31)));
  EXPECT_FALSE(DecodeRelease(std::span(payload).first(5)));
  EXPECT_FALSE(DecodeStatusReply(std::span(payload).first(3)));
  EXPECT_FALSE(DecodeActivateReply(std::span(payload).first(9)));
  EXPECT_FALSE(DecodeCallReply(std::span(payload).first(11)));
}

TEST(WireFormatTest, CheckBlockRules) {
  // CheckBlock judges by pointer and size alone. This is a single byte offered with sizes up to
  // kMaxBlockSize + 1, so reading the data would overrun it.
  const std::uint8_t b = 0;
  EXPECT_EQ(CheckBlock(nullptr, 0), com::S_OK);
  EXPECT_EQ(CheckBlock(&b, 0), com::S_OK);
  EXPECT_EQ(CheckBlock(&b, kMaxBlockSize), com::S_OK);
  EXPECT_EQ(CheckBlock(&b, kMaxBlockSize + 1), com::E_INVALIDARG);
  EXPECT_EQ(CheckBlock(&b, -1), com::E_INVALIDARG);
  // A null pointer is valid only together with size 0; a nonzero size of either sign is refused.
  EXPECT_EQ(CheckBlock(nullptr, 1), com::E_INVALIDARG);
  EXPECT_EQ(CheckBlock(nullptr, -1), com::E_INVALIDARG);
}

}  // namespace
}  // namespace vidane::ipc
