/*
 * Checks the text session of vidanectl without a server: a test puts answers into an in-memory
 * backend, hands command lines to RunSessionLine together with a line number, and compares both
 * the one-line answer and what reached the backend. Each test has its own FakeBackend, but state
 * carries over between the lines of one test: a message or picture is used up by the wait that
 * finds it, and a mapping stays once made, so the order of lines matters. The surface and mapping
 * tests also write real files and read them back. One test feeds a whole stream through
 * RunSession, and the last calls the number and hex parsers directly.
 */
#include "vidanectl/session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

namespace vidane::vidanectl {
namespace {

// Records each call and answers from what the test put in place.
class FakeBackend : public SessionBackend {
 public:
  // Each call overwrites `last`, so a test has to check it before sending the next line. Null is
  // recorded apart from the bytes, because a null block and an empty one both leave an empty
  // vector.
  com::HRESULT Call(bool query, std::int32_t command, std::int32_t sub, const std::uint8_t* param,
                    std::int32_t param_size, std::uint8_t* param2,
                    std::int32_t param2_size) override {
    last.query = query;
    last.command = command;
    last.sub = sub;
    last.param_null = param == nullptr;
    // A null `param` must come with size 0; null plus zero is then a valid empty range.
    last.param.assign(param, param + param_size);
    last.param2_null = param2 == nullptr;
    // Taken before the loop below, since `param2` is input and output in one buffer and the reply
    // overwrites its first bytes.
    last.param2_in.assign(param2, param2 + param2_size);
    // Copies the shorter of reply and buffer. A longer reply is cut; after a shorter one the rest
    // of the buffer keeps what the session sent.
    for (std::int32_t i = 0; i < param2_size && i < static_cast<std::int32_t>(reply.size()); ++i) {
      param2[i] = reply[static_cast<std::size_t>(i)];
    }
    return status;
  }
  // Hands out the same handle every time: 0x00010002, which is 65538 where an error text prints it
  // in decimal.
  Result<std::uint32_t> CreateWindow(std::optional<std::int32_t> marker,
                                     std::optional<bool> visible) override {
    window_marker = marker;
    window_visible = visible;
    return 0x00010002u;
  }
  Status SetWindow(std::uint32_t window, std::optional<std::int32_t> marker,
                   std::optional<bool>) override {
    if (window != 0x00010002u) return Error{0, "no window 0x" + std::to_string(window)};
    window_marker = marker;
    return Status::Ok();
  }
  Status CloseWindow(std::uint32_t) override {
    ++closed;
    return Status::Ok();
  }
  // Takes the oldest message that passes both filters, an absent filter matching anything, and
  // leaves the others queued in order. It never sleeps: without a match it returns at once, and
  // the timeout is only recorded.
  std::optional<WindowMessage> WaitMessage(std::optional<std::uint32_t> code,
                                           std::optional<std::uint32_t> window,
                                           std::uint32_t timeout_ms) override {
    last_timeout = timeout_ms;
    for (auto it = messages.begin(); it != messages.end(); ++it) {
      if ((!code || it->id == *code) && (!window || it->window == *window)) {
        // Copied out first, because erasing invalidates the iterator.
        WindowMessage m = *it;
        messages.erase(it);
        return m;
      }
    }
    return std::nullopt;
  }
  Status PlugPost(std::uint32_t wparam, std::int32_t lparam) override {
    plug = {wparam, lparam};
    return Status::Ok();
  }
  void Release() override { released = true; }
  Status SetSurface(std::uint32_t window, std::int32_t width, std::int32_t height) override {
    // The limit gives tests a way to make this step fail; a refused size is not recorded.
    if (width > 4096 || height > 4096) return Error{0, "giving the window a surface failed"};
    surface_sizes.push_back({window, width, height});
    return Status::Ok();
  }
  Result<SurfaceImage> ReadSurface(std::uint32_t window) override {
    if (!image) return Error{0, "window " + std::to_string(window) + " has no surface"};
    return *image;
  }
  Result<bool> WaitPicture(std::uint32_t, std::uint32_t timeout_ms) override {
    last_timeout = timeout_ms;
    // Reading the flag clears it, so one picture satisfies one wait and the next times out.
    return std::exchange(picture, false);
  }
  Status CreateMapping(const std::string& name, std::size_t size) override {
    if (mappings.count(name)) return Error{EEXIST, "block " + name + " exists"};
    mappings[name].assign(size, 0);
    return Status::Ok();
  }
  Result<std::vector<std::uint8_t>> ReadMapping(const std::string& name) override {
    auto it = mappings.find(name);
    if (it == mappings.end()) return Error{ENOENT, "no block " + name};
    return it->second;
  }

  // Arguments of the latest Call. The bytes are copies, so checks do not depend on the caller's
  // buffers outliving the call.
  struct {
    bool query = false;
    std::int32_t command = 0, sub = 0;
    bool param_null = true, param2_null = true;
    std::vector<std::uint8_t> param, param2_in;
  } last;
  com::HRESULT status = com::S_OK;
  std::vector<std::uint8_t> reply;
  std::optional<std::int32_t> window_marker;
  std::optional<bool> window_visible;
  std::deque<WindowMessage> messages;
  std::uint32_t last_timeout = 0;
  std::pair<std::uint32_t, std::int32_t> plug{};
  bool released = false;
  struct SurfaceSize {
    std::uint32_t window;
    std::int32_t width, height;
    // Lets a test compare the whole vector of recorded sizes with one EXPECT_EQ.
    friend bool operator==(const SurfaceSize&, const SurfaceSize&) = default;
  };
  std::vector<SurfaceSize> surface_sizes;
  std::optional<SurfaceImage> image;
  bool picture = false;
  int closed = 0;
  std::map<std::string, std::vector<std::uint8_t>> mappings;
};

TEST(Session, SendAndQueryBlocks) {
  FakeBackend b;
  b.reply = {0xAA, 0xBB};
  // With no in2, size2=4 still gives a buffer of four zero bytes; the reply fills two, hence
  // AABB0000.
  EXPECT_EQ(RunSessionLine(b, "query 13 0 size2=4", 1), "S_OK out2=AABB0000");
  EXPECT_TRUE(b.last.query);
  EXPECT_TRUE(b.last.param_null);
  EXPECT_FALSE(b.last.param2_null);

  // in2 is padded with zeros up to size2: 0304 goes in as 03 04 00, the reply replaces the first
  // two bytes, and the padding comes back as the last 00.
  EXPECT_EQ(RunSessionLine(b, "send 0x1 2 in=0102 in2=0304 size2=3", 2), "S_OK out2=AABB00");
  EXPECT_FALSE(b.last.query);
  EXPECT_EQ(b.last.param, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(b.last.param2_in, (std::vector<std::uint8_t>{3, 4, 0}));

  // Null and empty are distinct.
  RunSessionLine(b, "send 1 0 in=", 3);
  EXPECT_FALSE(b.last.param_null);
  EXPECT_TRUE(b.last.param.empty());
  RunSessionLine(b, "send 1 0 in=null", 4);
  EXPECT_TRUE(b.last.param_null);
  EXPECT_TRUE(b.last.param2_null);
  // Without size2 there is no second block, so the two reply bytes still set in the fake have
  // nowhere to go.
  EXPECT_EQ(RunSessionLine(b, "send 1 0", 5), "S_OK out2=");
}

TEST(Session, StatusWords) {
  FakeBackend b;
  b.status = com::S_FALSE;
  EXPECT_EQ(RunSessionLine(b, "send 99 0", 1), "S_FALSE out2=");
  b.status = com::E_INVALIDARG;
  // This status is printed as a hex number instead of a word, and out2= follows a failure too.
  EXPECT_EQ(RunSessionLine(b, "send 99 0", 1), "0x80070057 out2=");
}

TEST(Session, BadLinesNameTheLineAndTheFault) {
  FakeBackend b;
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"frobnicate", "error: line 7: unknown verb \"frobnicate\""},
      {"send 1", "error: line 7: send needs CMD and SUB"},
      {"send x 0", "error: line 7: bad CMD \"x\""},
      {"send 1 0 in=ABC", "error: line 7: bad in \"ABC\" (even count of hex digits, or @FILE)"},
      {"send 1 0 in2=0102 size2=1", "error: line 7: in2 is longer than size2"},
      {"send 1 0 out=00", "error: line 7: unknown option \"out\""},
      {"send 1 0 in=00 in=00", "error: line 7: option \"in\" given twice"},
      {"wait", "error: line 7: wait needs CODE or any"},
      {"window visible=2", "error: line 7: bad visible \"2\""},
      {"send 1 0 in=@/no/such/file", "error: line 7: cannot read file \"/no/such/file\""},
      {"window size=12", "error: line 7: bad size \"12\" (WxH)"},
      {"window size=12x", "error: line 7: bad height \"\""},
      {"window size=-1x5", "error: line 7: bad width \"-1\""},
      {"surface 0x10002", "error: line 7: surface needs HANDLE and FILE"},
      {"surface 0x10002 /tmp/x.bmp", "error: line 7: window 65538 has no surface"},
      {"picture", "error: line 7: picture needs a window HANDLE"},
      {"picture 1 wait=5", "error: line 7: unknown option \"wait\""},
  };
  // The number 7 is passed in for every case, so the prefix has to come from the argument and not
  // from a count of lines. EXPECT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(RunSessionLine(b, c.line, 7), c.expected) << c.line;
}

TEST(Session, WindowsAndMessages) {
  FakeBackend b;
  EXPECT_EQ(RunSessionLine(b, "window marker=667 visible=1", 1), "window 0x00010002");
  EXPECT_EQ(b.window_marker, 667);
  EXPECT_EQ(b.window_visible, true);
  EXPECT_EQ(RunSessionLine(b, "window-set 0x00010002 marker=0", 2), "ok");
  // rfind with position 0 matches only at the start, so this compares just the beginning of the
  // answer.
  EXPECT_EQ(RunSessionLine(b, "window-set 5", 3).rfind("error: line 3: no window", 0), 0u);

  b.messages = {{0x10002, 1555, 0, 0}, {0x10003, 1562, 1, -1}};
  // The wait skips the older 1555 message, which stays queued. The next wait for 1562 therefore
  // times out, while `wait any` still finds 1555.
  EXPECT_EQ(RunSessionLine(b, "wait 1562 timeout=10", 4), "message 0x00010003 1562 1 -1");
  EXPECT_EQ(b.last_timeout, 10u);
  EXPECT_EQ(RunSessionLine(b, "wait 1562 timeout=10", 5), "timeout");
  EXPECT_EQ(RunSessionLine(b, "wait any", 6), "message 0x00010002 1555 0 0");
  // No timeout was given on that line, so this is the session's default in milliseconds.
  EXPECT_EQ(b.last_timeout, 5000u);
}

TEST(Session, WindowSurfaces) {
  FakeBackend b;
  EXPECT_EQ(RunSessionLine(b, "window size=320x240", 1), "window 0x00010002");
  // Here 0x0 is width 0 and height 0, not a hex number, and it is passed on to the backend instead
  // of being refused.
  EXPECT_EQ(RunSessionLine(b, "window-set 0x00010002 size=0x0", 2), "ok");
  EXPECT_EQ(b.surface_sizes,
            (std::vector<FakeBackend::SurfaceSize>{{0x10002, 320, 240}, {0x10002, 0, 0}}));
  // A window whose surface cannot be made is not left behind.
  EXPECT_EQ(RunSessionLine(b, "window size=5000x1", 3),
            "error: line 3: giving the window a surface failed");
  // CreateWindow takes no size, so the window already exists when SetSurface refuses 5000 and the
  // session has to close it. The count also shows that the earlier lines closed nothing.
  EXPECT_EQ(b.closed, 1);

  b.picture = true;
  EXPECT_EQ(RunSessionLine(b, "picture 0x00010002 timeout=7", 4), "picture");
  EXPECT_EQ(b.last_timeout, 7u);
  EXPECT_EQ(RunSessionLine(b, "picture 0x00010002", 5), "timeout");
  EXPECT_EQ(b.last_timeout, 5000u);
}

// A 3x2 surface: its BMP is bottom-up, 3 bytes a pixel in blue-green-red order, rows padded.
TEST(Session, SurfaceFilesAreBottomUp24BitBitmaps) {
  // Rows are 16 bytes apart though three 4-byte pixels fill only 12. The gap and each pixel's
  // fourth byte keep 0xEE, which would show up in the file if they were copied.
  SurfaceImage image{3, 2, 16, std::vector<std::uint8_t>(32, 0xEE)};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* p = &image.pixels[static_cast<std::size_t>(y * 16 + x * 4)];
      // Encodes the position, so swapped rows or columns are noticed: x = 2, y = 1 gives 0x12.
      p[0] = static_cast<std::uint8_t>(0x10 * y + x);  // blue
      p[1] = 0x80;                                     // green
      p[2] = 0xA0;                                     // red
    }
  }
  FakeBackend b;
  b.image = image;
  const std::string path = ::testing::TempDir() + "/vidanectl-surface-test.bmp";
  ASSERT_EQ(RunSessionLine(b, "surface 0x00010002 " + path, 1), "ok");
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> bmp{std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>()};
  // Removed before the size check, which would otherwise leave the file behind when it ends the
  // test.
  std::remove(path.c_str());
  // Headers of 54 bytes, then two rows of 3 * 3 = 9 bytes, each padded to 12: 78 in all.
  ASSERT_EQ(bmp.size(), 54u + 2 * 12);
  // Reads a little-endian number. The top byte is cast before the shift, because as a signed int a
  // value of 0x80 or more would reach the sign bit.
  auto u32 = [&](std::size_t at) {
    return bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 |
           static_cast<std::uint32_t>(bmp[at + 3]) << 24;
  };
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(u32(2), 78u);   // file size
  EXPECT_EQ(u32(10), 54u);  // pixel offset
  EXPECT_EQ(u32(14), 40u);  // info header size
  EXPECT_EQ(u32(18), 3u);
  EXPECT_EQ(u32(22), 2u);  // positive height: bottom-up
  EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
  EXPECT_EQ(bmp[28] | bmp[29] << 8, 24);
  EXPECT_EQ(u32(30), 0u);  // uncompressed
  // Size of the pixel data with padding, 2 * 12.
  EXPECT_EQ(u32(34), 24u);
  // The first row in the file is the bottom row (y = 1).
  const std::vector<std::uint8_t> rows(bmp.begin() + 54, bmp.end());
  EXPECT_EQ(rows, (std::vector<std::uint8_t>{
                      0x10, 0x80, 0xA0, 0x11, 0x80, 0xA0, 0x12, 0x80, 0xA0, 0, 0, 0,  //
                      0x00, 0x80, 0xA0, 0x01, 0x80, 0xA0, 0x02, 0x80, 0xA0, 0, 0, 0}));

  // The image is still set, so reading the surface succeeds and the error comes from writing the
  // file.
  EXPECT_EQ(RunSessionLine(b, "surface 0x00010002 /no/such/dir/x.bmp", 2),
            "error: line 2: cannot write file \"/no/such/dir/x.bmp\"");
}

TEST(Session, SharedMemoryBlocks) {
  FakeBackend b;
  EXPECT_EQ(RunSessionLine(b, "mapping still 8", 1), "ok");
  EXPECT_EQ(b.mappings["still"].size(), 8u);
  b.mappings["still"] = {'B', 'M', 1, 2, 3, 4, 5, 6};
  const std::string file = ::testing::TempDir() + "/session-mapping.bin";
  EXPECT_EQ(RunSessionLine(b, "mapping-save still " + file + " bytes=3", 2), "ok");
  std::ifstream in(file, std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(saved, std::string("BM\x01", 3));
  struct {
    const char* line;
    const char* answer;
  } errors[] = {
      {"mapping still 8", "error: line 3: block still exists"},
      {"mapping other", "error: line 3: mapping needs NAME and SIZE"},
      {"mapping other 0", "error: line 3: bad SIZE \"0\""},
      {"mapping-save nothing /tmp/x", "error: line 3: no block nothing"},
      {"mapping-save still /tmp/x bytes=9", "error: line 3: the block is smaller than bytes"},
  };
  // These rely on the 8-byte block made above: creating it again fails, and bytes=9 asks for one
  // byte too many. The fake has no size check, so SIZE 0 is refused by the session itself.
  for (const auto& e : errors) EXPECT_EQ(RunSessionLine(b, e.line, 3), e.answer);
  std::remove(file.c_str());
}

TEST(Session, EveryLineAnswersOnce) {
  FakeBackend b;
  std::istringstream in("\n# comment\nplug-post 1 5\nrelease\nsleep 0\n");
  std::ostringstream out;
  RunSession(b, in, out);
  // Five lines in, five answers out: the empty line and the comment are answered too, so a client
  // that reads one answer per line sent never waits in vain.
  EXPECT_EQ(out.str(), "ok\nok\nok\nok\nok\n");
  EXPECT_EQ(b.plug, (std::pair<std::uint32_t, std::int32_t>{1, 5}));
  EXPECT_TRUE(b.released);
}

TEST(SessionParsing, NumbersAndHex) {
  EXPECT_EQ(ParseNumber("0x1F"), 31);
  EXPECT_EQ(ParseNumber("-3"), -3);
  // A prefix without digits is no number, and one stray character rejects the whole text instead
  // of yielding the digits before it.
  EXPECT_EQ(ParseNumber("0x"), std::nullopt);
  EXPECT_EQ(ParseNumber("12a"), std::nullopt);
  // Empty text is a valid block of no bytes, distinct from the nullopt of a bad one; `in=` depends
  // on that difference.
  EXPECT_EQ(ParseHex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(ParseHex("0aFf"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(ParseHex("0g"), std::nullopt);
}

}  // namespace
}  // namespace vidane::vidanectl
