// The count of analysed frames after which motion detectors take a new reference picture. One
// count serves every detector of the process: each analysed frame of any detector advances it, and
// the detector whose frame brings it past 31 takes that frame as its reference and starts the
// count again, so a reference is replaced after every 32nd analysed frame counted across all
// detectors.
//
// Threads: any thread (an atomic count).
#pragma once

#include <atomic>
#include <cstdint>

namespace vidane::media {

class ReferenceRefresh {
 public:
  // Frames counted before the one that refreshes.
  static constexpr std::uint32_t kRefreshAfter = 30;

  // Counts one analysed frame: true when this frame is to become the reference.
  bool CountFrame() {
    if (count_.fetch_add(1) <= kRefreshAfter) return false;
    count_.store(0);
    return true;
  }
  std::uint32_t count() const { return count_.load(); }

 private:
  std::atomic<std::uint32_t> count_{0};
};

// The count every detector of the process shares.
ReferenceRefresh& ProcessReferenceRefresh();

}  // namespace vidane::media
