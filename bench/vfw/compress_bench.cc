// Compressing 1280 × 720 frames for recordings:
// - MJPG through the codec layer's compression sequence against libjpeg-turbo called directly with
//   the same settings (JPEG quality 75, 4:2:0, fast DCT, bottom-up rows); goal: the codec layer
//   within 10 % of the direct call.
// - H264 through the codec layer: frames per second of the encoder (a key frame every 30 frames).
// - File size per minute of a moving scene at 30 frames a second, H264 against MJPG, both at the
//   codec layer's default quality (7500: JPEG quality 75, H.264 quantiser 25); the PSNR of the
//   decoded frames against the originals shows how comparable the two qualities are.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/h264_codec.h"
#include "vfw/sequential_compression.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesPerSecond = 30;

// A compression sequence of 1280 × 720 bottom-up RGB24 frames, as a recorder runs one.
class Sequence {
 public:
  Sequence(FourCC code, std::int32_t key_interval) {
    auto codec = OpenCodec(kCodecTypeVideo, code, CodecMode::kFastCompress);
    if (!codec) return;
    codec_ = std::move(codec.value());
    const BitmapInfoHeader input = Rgb24Header(kWidth, kHeight);
    if (codec_->CompressGetFormat(input, &output_) != ICERR_OK) return;
    vars_.flags = kCompressVarsValid;
    vars_.codec = codec_.get();
    vars_.handler = code;
    vars_.output_format = &output_;
    vars_.key_interval = key_interval;
    started_ = SeqCompressFrameStart(vars_, input);
  }
  ~Sequence() { SeqCompressFrameEnd(vars_); }

  bool started() const { return started_; }

  // The compressed size of one frame, -1 when it failed.
  std::int32_t Compress(std::span<const std::uint8_t> image) {
    const std::uint8_t* data = CompressedFrame(image);
    return data != nullptr ? last_size_ : -1;
  }
  // The compressed frame (valid until the next one), null when it failed.
  const std::uint8_t* CompressedFrame(std::span<const std::uint8_t> image) {
    bool key = false;
    last_size_ = 0;
    return SeqCompressFrame(vars_, 0, image, key, last_size_);
  }
  std::int32_t last_size() const { return last_size_; }
  const BitmapInfoHeader& output() const { return output_; }

 private:
  std::unique_ptr<Codec> codec_;
  BitmapInfoHeader output_;
  CompressVars vars_;
  bool started_ = false;
  std::int32_t last_size_ = 0;
};

// Decodes a sequence's frames back to bottom-up RGB24 and sums the squared error against the
// originals: H.264 with OpenH264's decoder, MJPG with the codec layer's decompressor.
class Decoder {
 public:
  Decoder(FourCC code, const BitmapInfoHeader& format)
      : code_(code), format_(format), rgb_(Rgb24ImageSize(kWidth, kHeight)) {
    if (code == kFourCCH264) {
      if (WelsCreateDecoder(&h264_) != 0) return;
      SDecodingParam param{};
      param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
      ready_ = h264_->Initialize(&param) == cmResultSuccess;
    } else {
      auto codec = OpenCodec(kCodecTypeVideo, code, CodecMode::kDecompress);
      if (!codec) return;
      mjpg_ = std::move(codec.value());
      ready_ = mjpg_->DecompressBegin(format_, Rgb24Header(kWidth, kHeight)) == ICERR_OK;
    }
  }
  ~Decoder() {
    if (h264_ != nullptr) {
      h264_->Uninitialize();
      WelsDestroyDecoder(h264_);
    }
  }

  bool Add(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> original) {
    if (!ready_ || !Decode(frame)) return false;
    for (std::size_t i = 0; i < original.size(); ++i) {
      const double d = static_cast<double>(rgb_[i]) - original[i];
      squared_error_ += d * d;
    }
    samples_ += original.size();
    return true;
  }

  double Psnr() const {
    return samples_ == 0 ? 0 : 10 * std::log10(255.0 * 255.0 / (squared_error_ / samples_));
  }

 private:
  bool Decode(std::span<const std::uint8_t> frame) {
    if (code_ != kFourCCH264) {
      return mjpg_->Decompress(0, format_, frame, Rgb24Header(kWidth, kHeight), rgb_) == ICERR_OK;
    }
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    if (h264_->DecodeFrameNoDelay(frame.data(), static_cast<int>(frame.size()), planes, &info) !=
            0 ||
        info.iBufferStatus != 1) {
      return false;
    }
    const auto& buffer = info.UsrData.sSystemBuffer;
    return libyuv::I420ToRGB24(planes[0], buffer.iStride[0], planes[1], buffer.iStride[1],
                               planes[2], buffer.iStride[1], rgb_.data(),
                               static_cast<int>(Rgb24Stride(kWidth)), kWidth, -kHeight) == 0;
  }

  FourCC code_;
  BitmapInfoHeader format_;
  ISVCDecoder* h264_ = nullptr;
  std::unique_ptr<Codec> mjpg_;
  bool ready_ = false;
  Bytes rgb_;
  double squared_error_ = 0;
  std::size_t samples_ = 0;
};

void BM_MjpgCompressTurboJpegDirect(benchmark::State& state) {
  const Bytes image = testing::CameraLikeRgb24(kWidth, kHeight);
  Bytes jpeg(tjBufSize(kWidth, kHeight, TJSAMP_444));
  tjhandle tj = tjInitCompress();
  for (auto _ : state) {
    unsigned char* out = jpeg.data();
    unsigned long size = jpeg.size();
    if (tjCompress2(tj, image.data(), kWidth, static_cast<int>(Rgb24Stride(kWidth)), kHeight,
                    TJPF_BGR, &out, &size, TJSAMP_420, 75,
                    TJFLAG_NOREALLOC | TJFLAG_BOTTOMUP | TJFLAG_FASTDCT) != 0) {
      state.SkipWithError("compression failed");
    }
    benchmark::DoNotOptimize(out);
  }
  tjDestroy(tj);
}
BENCHMARK(BM_MjpgCompressTurboJpegDirect)->Unit(benchmark::kMillisecond);

void BM_MjpgCompressCodecLayer(benchmark::State& state) {
  const Bytes image = testing::CameraLikeRgb24(kWidth, kHeight);
  Sequence sequence(kFourCCMjpg, 1);
  if (!sequence.started()) {
    state.SkipWithError("no MJPG compressor");
    return;
  }
  for (auto _ : state) {
    if (sequence.Compress(image) < 0) state.SkipWithError("compression failed");
  }
}
BENCHMARK(BM_MjpgCompressCodecLayer)->Unit(benchmark::kMillisecond);

void BM_H264CompressCodecLayer(benchmark::State& state) {
  testing::MovingScene scene(kWidth, kHeight);
  // The scene's frames made beforehand, so that only the encoder is measured.
  std::vector<Bytes> frames;
  for (int i = 0; i < kFramesPerSecond; ++i) {
    const auto frame = scene.Frame(i);
    frames.emplace_back(frame.begin(), frame.end());
  }
  Sequence sequence(kFourCCH264, kFramesPerSecond);
  if (!sequence.started()) {
    state.SkipWithError("no H264 compressor");
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (sequence.Compress(frames[next]) < 0) state.SkipWithError("compression failed");
    next = (next + 1) % frames.size();
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264CompressCodecLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three seconds of the moving scene; the counters give megabytes per minute of recording and the
// PSNR of the decoded frames (decoding is outside the measured time).
void BM_FileSizePerMinute(benchmark::State& state, FourCC code) {
  constexpr int kFrames = 3 * kFramesPerSecond;
  testing::MovingScene scene(kWidth, kHeight);
  double bytes = 0;
  double psnr = 0;
  for (auto _ : state) {
    Sequence sequence(code, kFramesPerSecond);
    if (!sequence.started()) {
      state.SkipWithError("no compressor");
      return;
    }
    Decoder decoder(code, sequence.output());
    bytes = 0;
    for (int i = 0; i < kFrames; ++i) {
      const std::span<const std::uint8_t> image = scene.Frame(i);
      const std::uint8_t* data = sequence.CompressedFrame(image);
      if (data == nullptr) state.SkipWithError("compression failed");
      bytes += sequence.last_size();
      state.PauseTiming();
      if (!decoder.Add({data, static_cast<std::size_t>(sequence.last_size())}, image)) {
        state.SkipWithError("decoding failed");
      }
      state.ResumeTiming();
    }
    psnr = decoder.Psnr();
  }
  state.counters["MB_per_minute"] = bytes / kFrames * kFramesPerSecond * 60 / 1e6;
  state.counters["kB_per_frame"] = bytes / kFrames / 1e3;
  state.counters["PSNR_dB"] = psnr;
}
BENCHMARK_CAPTURE(BM_FileSizePerMinute, H264, kFourCCH264)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FileSizePerMinute, MJPG, kFourCCMjpg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vidane::vfw
