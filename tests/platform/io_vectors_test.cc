#include "platform/io_vectors.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vidane::platform {
namespace {

struct AdvanceCase {
  std::size_t done;
  // What is left: for each remaining vector, its offset into the bytes and its length.
  std::vector<std::pair<std::size_t, std::size_t>> left;
};

// Three pieces of 3, 5 and 2 bytes laid end to end in one buffer, so that each remaining vector
// is named by where it starts in that buffer.
TEST(IoVectorsTest, AdvancingDropsWrittenPiecesAndStartsThePartlyWrittenOneLater) {
  const AdvanceCase cases[] = {
      {0, {{0, 3}, {3, 5}, {8, 2}}},
      {1, {{1, 2}, {3, 5}, {8, 2}}},
      {3, {{3, 5}, {8, 2}}},  // exactly one piece: it goes, the next is untouched
      {7, {{7, 1}, {8, 2}}},
      {9, {{9, 1}}},
      {10, {}},
  };
  for (const AdvanceCase& c : cases) {
    std::array<std::uint8_t, 10> bytes{};
    std::array<iovec, 3> vectors = {iovec{&bytes[0], 3}, iovec{&bytes[3], 5}, iovec{&bytes[8], 2}};
    const std::span<iovec> left = AdvanceIoVectors(vectors, c.done);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const iovec& v : left) {
      got.emplace_back(static_cast<std::uint8_t*>(v.iov_base) - bytes.data(), v.iov_len);
    }
    EXPECT_EQ(got, c.left) << "after " << c.done << " bytes";
  }
}

}  // namespace
}  // namespace vidane::platform
