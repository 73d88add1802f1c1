/*
 * Checks the byte encodings of window requests, posts, create-window replies, surface replies and
 * packed surface areas. Records are encoded, decoded and compared field by field, then encoded
 * bytes are cut short, extended or altered to show that the decoders return nothing instead of a
 * partial result. The tests share no state and may run in any order.
 */
#include "ipc/window_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vidane::ipc {
namespace {

TEST(WindowRecordsTest, RequestsSurviveTheRoundTrip) {
  // Negative and absent user data and a window id with the top bit set are covered, so a lost sign
  // or a value mistaken for "not given" shows up.
  WindowRequest create{WindowOp::kCreate, 0, 667, true, 0, 0, 0};
  WindowRequest set_hidden{WindowOp::kSet, 0x10002, std::nullopt, false, 0, 0, 0};
  WindowRequest set_marker{WindowOp::kSet, 0x10002, -5, std::nullopt, 0, 0, 0};
  WindowRequest close{WindowOp::kClose, 0xFFFFFFFF, std::nullopt, std::nullopt, 0, 0, 0};
  WindowRequest plug{WindowOp::kPlugPost,   0, std::nullopt, std::nullopt, 1378,
                     0x1122334455667788ull, -2};
  // The surface size travels in the general parameters: 640 in wparam, 480 in lparam.
  WindowRequest surface{WindowOp::kSetSurface, 0x10002, std::nullopt, std::nullopt, 0, 640, 480};
  for (const WindowRequest& r : {create, set_hidden, set_marker, close, plug, surface}) {
    auto bytes = EncodeWindowRequest(r);
    auto back = DecodeWindowRequest(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->op, r.op);
    EXPECT_EQ(back->window, r.window);
    // These are optionals, so an absent value that came back as 0 or false would fail here.
    EXPECT_EQ(back->user_data, r.user_data);
    EXPECT_EQ(back->visible, r.visible);
    EXPECT_EQ(back->message, r.message);
    EXPECT_EQ(back->wparam, r.wparam);
    EXPECT_EQ(back->lparam, r.lparam);
  }
}

TEST(WindowRecordsTest, MalformedRequestsAreRefused) {
  // Each case below changes one byte of this valid encoding, so a refusal can be put down to that
  // byte alone. Ops 0 and 6 lie on either side of the accepted numbers, and 0x0F sets bit 3 of the
  // flags.
  const auto good = EncodeWindowRequest({WindowOp::kSet, 7, 667, true, 0, 0, 0});
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  for (const Case& c : {Case{"op 0", 0, 0}, Case{"op 6", 0, 6}, Case{"unknown flag", 8, 0x0F},
                        Case{"padding", 10, 1}, Case{"reserved word", 25, 1}}) {
    auto bytes = good;
    bytes[c.at] = c.value;
    EXPECT_FALSE(DecodeWindowRequest(bytes)) << c.what;
  }
  // User data bytes without the flag that says they are there.
  auto unflagged = EncodeWindowRequest({WindowOp::kSet, 7, std::nullopt, true, 0, 0, 0});
  unflagged[12] = 1;
  EXPECT_FALSE(DecodeWindowRequest(unflagged));
  // Visible without "visibility given".
  auto visible_only = EncodeWindowRequest({WindowOp::kSet, 7, std::nullopt, std::nullopt, 0, 0, 0});
  visible_only[8] = 4;
  EXPECT_FALSE(DecodeWindowRequest(visible_only));
  EXPECT_FALSE(DecodeWindowRequest(std::span(good).first(kWindowRequestSize - 1)));
  // An extra zero byte is refused too: the length must match exactly, not just suffice.
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(DecodeWindowRequest(longer));
}

TEST(WindowRecordsTest, PostsAndRepliesHaveExactSizes) {
  WindowPost post{0x20003, 1555, 0x1122334455667788ull, -2};
  auto bytes = EncodeWindowPost(post);
  auto back = DecodeWindowPost(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->window, post.window);
  EXPECT_EQ(back->message, post.message);
  EXPECT_EQ(back->wparam, post.wparam);
  EXPECT_EQ(back->lparam, post.lparam);
  // One byte short of 24: 4 each for window and message, 8 each for wparam and lparam.
  EXPECT_FALSE(DecodeWindowPost(std::span(bytes).first(23)));

  auto reply = EncodeCreateWindowReply(0xABCD0001);
  EXPECT_EQ(DecodeCreateWindowReply(reply), 0xABCD0001u);
  EXPECT_FALSE(DecodeCreateWindowReply(std::span(reply).first(3)));
}

TEST(WindowRecordsTest, SurfaceRepliesCarryTheBlocksSizes) {
  // The stride is 640 * 4 = 2560 bytes, and the block size is 64 + 480 * 2560 = 1228864.
  SurfaceReply reply{640, 480, 2560, 7, 64 + 480 * 2560};
  auto bytes = EncodeSurfaceReply(reply);
  auto back = DecodeSurfaceReply(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 640u);
  EXPECT_EQ(back->height, 480u);
  EXPECT_EQ(back->stride, 2560u);
  EXPECT_EQ(back->serial, 7u);
  EXPECT_EQ(back->block_size, reply.block_size);
  EXPECT_FALSE(DecodeSurfaceReply(std::span(bytes).first(kSurfaceReplySize - 1)));
}

TEST(WindowRecordsTest, SurfaceAreasPackIntoOneWord) {
  EXPECT_EQ(UnpackSurfaceArea(PackSurfaceArea({1, 2, 4096, 65535})),
            (std::array<std::int32_t, 4>{1, 2, 4096, 65535}));
  // Out of range values are clamped, never spill into their neighbours.
  EXPECT_EQ(UnpackSurfaceArea(PackSurfaceArea({-5, 70000, 0, 3})),
            (std::array<std::int32_t, 4>{0, 65535, 0, 3}));
}

}  // namespace
}  // namespace vidane::ipc
