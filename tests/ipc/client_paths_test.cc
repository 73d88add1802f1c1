#include "ipc/client_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vidane::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A block of `size` bytes with `path` at offset 4 and a marker byte in its last place.
Bytes Block(std::size_t size, const std::string& path) {
  Bytes b(size, 0);
  std::memcpy(b.data() + 4, path.data(), std::min(path.size(), size - 4));
  b.back() = 0x5A;
  return b;
}

std::string PathIn(const Bytes& b, std::size_t field) {
  const char* p = reinterpret_cast<const char*>(b.data() + 4);
  return std::string(p, strnlen(p, field));
}

TEST(ClientPathsTest, RelativeFilePathsBecomeAbsolute) {
  struct Case {
    std::int32_t command, sub;
    std::size_t block, field;
    std::string directory, path, expected;  // empty expected: the block goes out as it is
  } cases[] = {
      {12, 0, 776, 256, "/home/u", "still.bmp", "/home/u/still.bmp"},
      {12, 0, 260, 256, "/home/u/", "shots/a.bmp", "/home/u/shots/a.bmp"},
      {12, 0, 776, 256, "/", "a.bmp", "/a.bmp"},
      {12, 0, 776, 256, "/home/u", "../a.bmp", "/home/u/../a.bmp"},
      {6, 1, 796, 512, "/work", "clip.avi", "/work/clip.avi"},
      {6, 1, 516, 512, "/work", "clip.avi", "/work/clip.avi"},
      // Left alone.
      {12, 0, 776, 256, "/home/u", "/tmp/still.bmp", ""},
      {12, 0, 776, 256, "/home/u", "", ""},
      {12, 2, 776, 256, "/home/u", "click.wav", ""},  // a sound to read, not a file to write
      {12, 3, 776, 256, "/home/u", "mapping", ""},    // a mapping's name
      {6, 4, 796, 512, "/home/u", "clip.avi", ""},
      {12, 0, 259, 256, "/home/u", "still.bmp", ""},  // the block ends inside the field
      {12, 0, 776, 256, "relative/dir", "still.bmp", ""},
      // The absolute path and its terminator would not fit the field.
      {12, 0, 776, 256, std::string(250, 'd').insert(0, "/"), "still.bmp", ""},
      {12, 0, 776, 256, std::string(245, 'd').insert(0, "/"), "still.bmp", ""},
      {12, 0, 776, 256, std::string(244, 'd').insert(0, "/"), "still.bmp",
       std::string(244, 'd').insert(0, "/") + "/still.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.sub) + " " + c.directory + " " +
                 c.path);
    const Bytes block = Block(c.block, c.path);
    auto sent = WithAbsoluteFilePath(c.command, c.sub, block, c.directory);
    if (c.expected.empty()) {
      EXPECT_FALSE(sent);
      continue;
    }
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), block.size());
    EXPECT_EQ(PathIn(*sent, c.field), c.expected);
    // The rest of the field is cleared, the rest of the block kept.
    for (std::size_t i = 4 + c.expected.size(); i < 4 + c.field; ++i) ASSERT_EQ((*sent)[i], 0);
    EXPECT_TRUE(std::equal(block.begin() + 4 + c.field, block.end(), sent->begin() + 4 + c.field));
  }
}

}  // namespace
}  // namespace vidane::ipc
