/*
 * Trims a buffer list in place after a partial write.
 */
#include "platform/io_vectors.h"

#include <cstdint>

namespace vidane::platform {

std::span<iovec> AdvanceIoVectors(std::span<iovec> vectors, std::size_t done) {
  // With lengths 4 and 6 and 7 bytes done, the second vector keeps 3.
  while (!vectors.empty() && done >= vectors.front().iov_len) {
    done -= vectors.front().iov_len;
    vectors = vectors.subspan(1);
  }
  if (!vectors.empty()) {
    vectors.front().iov_base = static_cast<std::uint8_t*>(vectors.front().iov_base) + done;
    vectors.front().iov_len -= done;
  }
  return vectors;
}

}  // namespace vidane::platform
