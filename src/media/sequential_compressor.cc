/*
 * Runs one codec through a start, compress and end cycle. Starting settles the formats and fills a
 * CompressVars that borrows the codec and the output header held by this object; each frame then
 * passes through that same block until the end releases it. A start that fails after opening the
 * codec goes back through EndCompressor, so no half-started state remains. CompressFrame without a
 * started sequence returns a frame without data.
 */
#include "media/sequential_compressor.h"

#include <cstring>
#include <utility>

#include "platform/log.h"

namespace vidane::media {

SequentialCompressor::SequentialCompressor(const vfw::CodecRegistry& registry)
    : registry_(registry) {}

SequentialCompressor::~SequentialCompressor() { EndCompressor(); }

std::array<std::uint8_t, kCompressorStateSize> SequentialCompressor::StateBlock() {
  std::array<std::uint8_t, kCompressorStateSize> block{};
  std::memcpy(block.data(), &kCompressorStateTag, sizeof kCompressorStateTag);
  block[16] = 1;
  block[28] = 1;
  return block;
}

bool SequentialCompressor::StartCompressor(vfw::FourCC handler, std::int32_t key_interval,
                                           std::int32_t data_rate, std::int32_t quality,
                                           const vfw::BitmapInfoHeader& input) {
  EndCompressor();
  auto opened = registry_.Open(vfw::kCodecTypeVideo, handler, vfw::CodecMode::kFastCompress);
  // Nothing to undo here: the previous sequence has already ended and codec_ is still null.
  if (!opened) {
    VIDANE_LOG_INFO("media", "no compressor %s: %s", vfw::FourCCText(handler).c_str(),
                    opened.error().message.c_str());
    return false;
  }
  codec_ = std::move(opened.value());
  input_format_ = input;
  auto fail = [&](const char* what, std::int32_t code) {
    VIDANE_LOG_INFO("media", "compressor %s for %dx%d, %d bits: %s (%d)",
                    vfw::FourCCText(handler).c_str(), input.biWidth, input.biHeight,
                    input.biBitCount, what, code);
    EndCompressor();
    return false;
  };
  if (std::int32_t r = codec_->CompressQuery(input, nullptr); r != vfw::ICERR_OK) {
    return fail("refuses the input format", r);
  }
  std::int32_t format_size = codec_->CompressGetFormat(input, nullptr);
  // One signed comparison catches both negative error codes and sizes too small for the header.
  if (format_size < static_cast<std::int32_t>(sizeof(vfw::BitmapInfoHeader))) {
    return fail("gives no usable output format", format_size);
  }
  vfw::BitmapInfoHeader output;
  if (std::int32_t r = codec_->CompressGetFormat(input, &output); r != vfw::ICERR_OK) {
    return fail("gives no output format", r);
  }
  output_format_ = output;

  vars_ = std::make_unique<vfw::CompressVars>();
  vars_->flags = vfw::kCompressVarsValid;
  vars_->codec = codec_.get();
  vars_->type = vfw::kCodecTypeVideo;
  vars_->handler = handler;
  // Points into output_format_, so biSizeImage changes made in CompressFrame show through it, and
  // output_format_ must stay set while vars_ is in use.
  vars_->output_format = &*output_format_;
  vars_->frame = 0;
  vars_->key_interval = key_interval;
  vars_->data_rate = data_rate;
  vars_->quality = quality;
  auto state = StateBlock();
  vars_->state.assign(state.begin(), state.end());

  if (!vfw::SeqCompressFrameStart(*vars_, *input_format_)) {
    return fail("does not start a sequence", 0);
  }
  // Reset only once a start succeeds, so the earlier count stays readable after an end or a failed
  // start.
  frame_count_ = 0;
  return true;
}

CompressedFrame SequentialCompressor::CompressFrame(std::span<const std::uint8_t> bits) {
  CompressedFrame frame;
  if (!vars_ || !output_format_) return frame;
  // biSizeImage carries the length for a moment: with 460800 kept and a 12000-byte frame, length
  // becomes 12000 and the field is back at 460800 before the next call; without data, length is
  // 460800.
  const std::uint32_t kept = output_format_->biSizeImage;
  bool key = true;
  std::int32_t size = 0;
  const std::uint8_t* data = vfw::SeqCompressFrame(*vars_, 0, bits, key, size);
  // A codec that claims more bytes than the sequence's buffer holds gave nothing usable.
  if (data != nullptr &&
      (size <= 0 || static_cast<std::size_t>(size) > vars_->sequence.output.size())) {
    VIDANE_LOG_RATE_LIMITED(log::Level::kWarning, "media",
                            "compressor %s reported a frame of %d bytes for a buffer of %zu",
                            vfw::FourCCText(vars_->handler).c_str(), size,
                            vars_->sequence.output.size());
    data = nullptr;
  }
  if (data != nullptr) output_format_->biSizeImage = static_cast<std::uint32_t>(size);
  frame.data = data;
  frame.length = static_cast<std::int32_t>(output_format_->biSizeImage);
  output_format_->biSizeImage = kept;
  ++frame_count_;
  frame.result = key ? kCompressedKeyFrame : kCompressedDeltaFrame;
  return frame;
}

// The sequence has to end while the codec still exists, because vars_ holds only a raw pointer to
// it. A repeated call finds both pointers null and skips that step.
bool SequentialCompressor::EndCompressor() {
  if (codec_ && vars_) {
    vfw::SeqCompressFrameEnd(*vars_);
    vars_->state.clear();
    vars_->codec = nullptr;
  }
  codec_.reset();
  input_format_.reset();
  output_format_.reset();
  vars_.reset();
  return true;
}

}  // namespace vidane::media
