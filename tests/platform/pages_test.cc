#include "platform/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vidane::platform {
namespace {

// Whether the process may read the byte at `p`: a write from it into a pipe fails with EFAULT
// when it may not, without a fault in the test.
bool Readable(const std::uint8_t* p) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  bool ok = write(fds[1], p, 1) == 1;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

std::size_t ResidentPages(const PageBuffer& buffer) {
  std::vector<unsigned char> pages(buffer.mapped_size() / PageSize());
  if (mincore(buffer.data(), buffer.mapped_size(), pages.data()) != 0) return SIZE_MAX;
  return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; });
}

TEST(PagesTest, AllocationIsWholeZeroedWritablePages) {
  const std::size_t page = PageSize();
  auto buffer = PageBuffer::Allocate(page + 1);
  ASSERT_TRUE(buffer.ok()) << buffer.error().message;
  EXPECT_EQ(buffer->size(), page + 1);
  EXPECT_EQ(buffer->mapped_size(), 2 * page);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->data()) % page, 0u);
  EXPECT_TRUE(std::all_of(buffer->data(), buffer->data() + buffer->mapped_size(),
                          [](std::uint8_t b) { return b == 0; }));
  std::fill(buffer->data(), buffer->data() + buffer->mapped_size(), 0xAB);
  EXPECT_TRUE(buffer->committed());

  EXPECT_EQ(PageBuffer::Allocate(0).error().code, EINVAL);
}

TEST(PagesTest, DecommitDropsTheContentsAndBlocksAccessThenReleaseEmpties) {
  auto buffer = PageBuffer::Allocate(3 * PageSize());
  ASSERT_TRUE(buffer.ok());
  std::fill(buffer->data(), buffer->data() + buffer->size(), 1);
  ASSERT_EQ(ResidentPages(*buffer), 3u);
  ASSERT_TRUE(Readable(buffer->data()));

  ASSERT_TRUE(buffer->Decommit().ok());
  EXPECT_FALSE(buffer->committed());
  EXPECT_EQ(ResidentPages(*buffer), 0u);
  EXPECT_FALSE(Readable(buffer->data()));
  EXPECT_TRUE(buffer->Decommit().ok());  // already decommitted

  // Moving hands the range over; release leaves an empty buffer.
  PageBuffer moved = std::move(*buffer);
  EXPECT_FALSE(*buffer);
  ASSERT_TRUE(moved);
  moved.Release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.Decommit().error().code, EINVAL);
}

}  // namespace
}  // namespace vidane::platform
