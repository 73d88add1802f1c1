// Writing uncompressed 1280 x 720 frames into an AVI file against plain write calls of the same
// bytes to the same file system (the goal: the AVI writer keeps at least 80 % of that throughput).
// Files are started over every 64 frames (177 MB) so that the benchmark's disk use stays small.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avi/headers.h"
#include "avi/writer.h"

namespace vidane::avi {
namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kFramesPerFile = 64;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vidane-avi-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::uint8_t> Frame() {
  std::vector<std::uint8_t> frame(BitmapInfoHeader::Rgb24(kWidth, kHeight).size_image);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

StreamSetup Video() {
  const BitmapInfoHeader format = BitmapInfoHeader::Rgb24(kWidth, kHeight);
  StreamSetup s;
  s.header.type = kStreamTypeVideo;
  s.header.rate = 30;
  s.header.suggested_buffer_size = format.size_image;
  s.format = format.Encode();
  return s;
}

// The two ways of writing, each restarting its file every kFramesPerFile frames.
class PlainWriter {
 public:
  explicit PlainWriter(std::string path) : path_(std::move(path)) { Restart(); }
  ~PlainWriter() { ::close(fd_); }
  void Restart() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    frames_ = 0;
  }
  bool Write(const std::vector<std::uint8_t>& frame) {
    if (frames_++ == kFramesPerFile) Restart();
    return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  int frames_ = 0;
};

class AviFileWriter {
 public:
  explicit AviFileWriter(std::string path) : path_(std::move(path)) { Restart(); }
  void Restart() {
    if (writer_) (void)writer_->Close();
    auto created = AviWriter::Create(path_, {Video()});
    writer_ = created.ok() ? std::move(*created) : nullptr;
    frames_ = 0;
  }
  bool Write(const std::vector<std::uint8_t>& frame) {
    if (frames_++ == kFramesPerFile) Restart();
    return writer_ && writer_->WriteChunk(0, frame, true).ok();
  }

 private:
  std::string path_;
  std::unique_ptr<AviWriter> writer_;
  int frames_ = 0;
};

template <class Writer>
void WriteFrames(benchmark::State& state, const char* name) {
  ScratchDir dir;
  const std::vector<std::uint8_t> frame = Frame();
  Writer writer(dir / name);
  for (auto _ : state) {
    if (!writer.Write(frame)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
void BM_PlainWrite720p(benchmark::State& state) { WriteFrames<PlainWriter>(state, "plain.raw"); }
BENCHMARK(BM_PlainWrite720p);
void BM_AviWriteChunk720p(benchmark::State& state) { WriteFrames<AviFileWriter>(state, "clip.avi"); }
BENCHMARK(BM_AviWriteChunk720p);

// Both in turns of eight frames within one run, so that both meet the same state of the page
// cache and the disk; avi_share is the AVI writer's throughput over the plain writes'.
void BM_AviShareOfPlainWrite720p(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ScratchDir dir;
  const std::vector<std::uint8_t> frame = Frame();
  PlainWriter plain(dir / "plain.raw");
  AviFileWriter avi(dir / "clip.avi");
  Clock::duration plain_time{}, avi_time{};
  bool plain_first = true;
  auto timed = [&](auto& writer, Clock::duration& total) {
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(writer.Write(frame));
    total += Clock::now() - start;
  };
  for (auto _ : state) {
    // Turns alternate in order too: the second of a pair meets more dirty pages.
    if (plain_first) {
      timed(plain, plain_time);
      timed(avi, avi_time);
    } else {
      timed(avi, avi_time);
      timed(plain, plain_time);
    }
    plain_first = !plain_first;
  }
  const double bytes = static_cast<double>(state.iterations()) * 8 * static_cast<double>(frame.size());
  const double plain_mbps = bytes / std::chrono::duration<double>(plain_time).count() / 1e6;
  const double avi_mbps = bytes / std::chrono::duration<double>(avi_time).count() / 1e6;
  state.counters["plain_MBps"] = plain_mbps;
  state.counters["avi_MBps"] = avi_mbps;
  state.counters["avi_share"] = avi_mbps / plain_mbps;
}
BENCHMARK(BM_AviShareOfPlainWrite720p)->MinTime(3.0);

}  // namespace
}  // namespace vidane::avi
