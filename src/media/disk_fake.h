// A stand-in for the disk under the server's recordings, for tests and demonstrations that need a
// nearly full file system, failing writes or an early OpenDML extension without making one: the
// server runs on it when VIDANE_DISK_FAKE is set (off otherwise; the real disk and the recorders'
// own limits apply).
//
//   VIDANE_DISK_FAKE=free=8000000,writes-fail-after=2,opendml-bytes=65536
//
//   free=N                 the file system has N free bytes, less what a file being recorded has
//                          grown by since it was first asked about (the free-space guard of both
//                          kinds of recording sees the disk fill as the file grows)
//   writes-fail-after=K    the first K frames the frame-by-frame captures write succeed, every
//                          later one fails (as a write to a full or broken disk does)
//   opendml-bytes=B        a RIFF of the recorded files ends at B bytes (instead of 1 GiB), so
//                          that a small file goes on in OpenDML extension RIFFs
//
// Any of them may be left out. The fake fills the environments the recorders already take
// (RecorderEnvironment, RecordingEnvironment) and keeps their defaults for what it leaves out.
//
// Threads: any; the recorders call it from command threads and the camera's streaming thread.
// Lifetime: the environments it fills share ownership of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/avi_recorder.h"
#include "media/recording_graph.h"
#include "platform/lock.h"
#include "platform/result.h"
#include "platform/thread_annotations.h"

namespace vidane::media {

struct DiskFakeSettings {
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> writes_before_failing;
  std::optional<std::uint64_t> riff_size_limit;
};

// Reads "free=N,writes-fail-after=K,opendml-bytes=B" (any of them, in any order). An unknown
// word, a value that is not a number and an OpenDML size the AVI writer cannot use are errors.
Result<DiskFakeSettings> ParseDiskFake(std::string_view text);

class DiskFake : public std::enable_shared_from_this<DiskFake> {
 public:
  explicit DiskFake(const DiskFakeSettings& settings) : settings_(settings) {}

  // The free bytes the fake file system holds `path` with (see free= above); nothing when it
  // leaves the question to the real one.
  std::optional<std::uint64_t> FreeBytes(const std::string& path) EXCLUDES(lock_);
  // Whether the next frame write of a frame-by-frame capture fails; counts it.
  bool NextWriteFails() EXCLUDES(lock_);

  // The frame-by-frame recorders' environment with the fake's parts in it.
  RecorderEnvironment FrameRecorderEnvironment();
  // The continuous recordings' environment with the fake's parts in it.
  RecordingEnvironment ContinuousRecordingEnvironment();

 private:
  const DiskFakeSettings settings_;
  platform::Lock lock_;
  // Per path asked about: the file's size when it was first asked about.
  std::map<std::string, std::uint64_t> first_sizes_ GUARDED_BY(lock_);
  std::uint64_t writes_ GUARDED_BY(lock_) = 0;
};

}  // namespace vidane::media
