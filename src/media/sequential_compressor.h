// One codec driven frame after frame: the compressor of the frame-by-frame recorder and of the
// compression filter. Start opens the codec named by its four-character code in fast-compression
// mode, asks it for its output format, sends it the settings block and starts a sequence; each
// CompressFrame then gives the next compressed frame and whether it is a key frame.
//
// Settings block sent at every start (48 bytes, all other bytes 0):
//   offset 0, 4 bytes: kCompressorStateTag ("MJPS", the Motion JPEG codec's own tag);
//   offset 16, 1 byte: 1 (Motion JPEG: 4:2:0 chroma);
//   offset 28, 1 byte: 1 (Motion JPEG: fast integer DCT).
// The Motion JPEG codec takes it as its settings; codecs whose blocks carry another tag ignore it.
//
// A SequentialCompressor is used by one thread at a time (the recorder's client thread, or the
// recording graph's streaming thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vfw/bitmap_info.h"
#include "vfw/codec.h"
#include "vfw/codec_registry.h"
#include "vfw/mjpg_codec.h"
#include "vfw/sequential_compression.h"

namespace vidane::media {

inline constexpr std::size_t kCompressorStateSize = 48;
inline constexpr std::uint32_t kCompressorStateTag = vfw::kMjpgStateTag;

// CompressedFrame::result.
inline constexpr int kCompressedKeyFrame = 0;
inline constexpr int kCompressedDeltaFrame = 1;

struct CompressedFrame {
  // The compressed bytes, owned by the compressor and valid until its next call; null when the
  // codec gave no data (the frame must then not be used).
  const std::uint8_t* data = nullptr;
  // With data: the frame's bytes. Without: the output format's image size, as before the call.
  std::int32_t length = 0;
  int result = kCompressedKeyFrame;  // kCompressedKeyFrame or kCompressedDeltaFrame

  bool key_frame() const { return result == kCompressedKeyFrame; }
};

class SequentialCompressor {
 public:
  // `registry` (the installed codecs by default) must outlive the compressor.
  explicit SequentialCompressor(
      const vfw::CodecRegistry& registry = vfw::CodecRegistry::Installed());
  virtual ~SequentialCompressor();
  SequentialCompressor(const SequentialCompressor&) = delete;
  SequentialCompressor& operator=(const SequentialCompressor&) = delete;

  // Ends any running sequence, then starts one with the codec `handler` for frames in `input`.
  // key_interval: a key frame every this many frames (0 or less: the first only); data_rate in
  // kilobytes per second (0: no limit); quality 0..10000 or -1 for the codec's default. False
  // when the codec is missing, refuses `input` or gives no usable output format; the compressor
  // is then ended.
  bool StartCompressor(vfw::FourCC handler, std::int32_t key_interval, std::int32_t data_rate,
                       std::int32_t quality, const vfw::BitmapInfoHeader& input);

  // Compresses the next frame (`bits`: one whole image in the input format).
  CompressedFrame CompressFrame(std::span<const std::uint8_t> bits);

  // Ends the sequence and closes the codec. Always true.
  bool EndCompressor();

  bool IsStarted() const { return output_format_.has_value(); }
  // The codec's output format while started, else null.
  const vfw::BitmapInfoHeader* output_format() const {
    return output_format_ ? &*output_format_ : nullptr;
  }
  const vfw::BitmapInfoHeader* input_format() const {
    return input_format_ ? &*input_format_ : nullptr;
  }
  // Frames compressed since the start (with or without data).
  std::uint32_t frame_count() const { return frame_count_; }
  // The settings block sent to the codec at the start.
  static std::array<std::uint8_t, kCompressorStateSize> StateBlock();

 private:
  const vfw::CodecRegistry& registry_;
  std::optional<vfw::BitmapInfoHeader> input_format_;
  std::optional<vfw::BitmapInfoHeader> output_format_;
  std::unique_ptr<vfw::CompressVars> vars_;
  std::uint32_t frame_count_ = 0;
  std::unique_ptr<vfw::Codec> codec_;
};

}  // namespace vidane::media
