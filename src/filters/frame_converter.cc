/*
 * Turns camera frames into 24-bit RGB in one reused page buffer, either through a decompressor or
 * by dropping every fourth byte. Prepare must run before Decode or ConvertRgb32, since both take
 * the dimensions and the buffer from it; Output then describes that buffer.
 */
#include "filters/frame_converter.h"

#include <utility>

#include "vfw/bitmap_info.h"

namespace vidane::filters {
dshow::BitmapInfoHeader Rgb24OutputHeader(const dshow::BitmapInfoHeader& input) {
  return vfw::Rgb24Header(input.biWidth, input.biHeight);
}

FrameConverter::FrameConverter(const vfw::CodecRegistry& codecs) : codecs_(codecs) {}

FrameConverter::~FrameConverter() { Reset(); }

void FrameConverter::CloseDecoder() {
  if (!codec_) return;
  // codec_ is set only after DecompressBegin has succeeded, so each end here has its begin.
  codec_->DecompressEnd();
  codec_.reset();
}

void FrameConverter::FreeBuffer() {
  if (!buffer_) return;
  // Decommit first so that the pages go back even if the range lingers.
  (void)buffer_.Decommit();
  buffer_.Release();
}

void FrameConverter::Reset() {
  CloseDecoder();
  FreeBuffer();
  saved_ = dshow::BitmapInfoHeader{};
  output_ = dshow::BitmapInfoHeader{};
}

com::HRESULT FrameConverter::Prepare(const dshow::BitmapInfoHeader& input, bool decoder) {
  // S_OK here does not promise an open decompressor: after a failed open the header stays saved,
  // and it is Decode that refuses the frames. The decoder argument is not compared, so a caller
  // must keep it the same for the same header.
  if (input == saved_) return com::S_OK;
  CloseDecoder();
  FreeBuffer();
  saved_ = input;
  // Dimensions beyond the codecs' limits would make sizes that do not fit in 32 bits.
  const std::int32_t height = input.biHeight < 0 ? -input.biHeight : input.biHeight;
  if (input.biWidth > vfw::kMaxDimension || input.biWidth < -vfw::kMaxDimension ||
      height > vfw::kMaxDimension || input.biHeight == INT32_MIN) {
    // Clearing the saved header lets the next call get past the comparison at the top.
    Reset();
    return com::E_OUTOFMEMORY;
  }
  output_ = Rgb24OutputHeader(input);
  // A negative width can pass the limits above; size 0 skips the allocation, and Output reports no
  // bytes.
  if (input.biWidth < 0) output_.biSizeImage = 0;
  if (output_.biSizeImage > 0) {
    auto buffer = platform::PageBuffer::Allocate(output_.biSizeImage);
    if (!buffer) {
      Reset();
      return com::E_OUTOFMEMORY;
    }
    buffer_ = std::move(buffer.value());
  }
  if (!decoder) return com::S_OK;

  auto codec = codecs_.Locate(vfw::kCodecTypeVideo, saved_.biCompression, saved_, &output_,
                              vfw::CodecMode::kDecompress);
  if (!codec) return com::E_FAIL;
  if (codec.value()->DecompressBegin(saved_, output_) != vfw::ICERR_OK) return com::E_FAIL;
  codec_ = std::move(codec.value());
  return com::S_OK;
}

com::HRESULT FrameConverter::Decode(std::span<const std::uint8_t> frame) {
  if (!codec_) return com::E_FAIL;
  const std::int32_t result = codec_->Decompress(
      0, saved_, frame, output_, std::span<std::uint8_t>(buffer_.data(), output_.biSizeImage));
  return result == vfw::ICERR_OK ? com::S_OK : com::E_FAIL;
}

com::HRESULT FrameConverter::ConvertRgb32(std::span<const std::uint8_t> frame) {
  const std::int32_t width = saved_.biWidth;
  const std::int32_t height = saved_.biHeight;
  if (width <= 0 || height <= 0) return com::S_OK;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The loop checks no bounds, so the frame is measured first: 640 × 480 is 307,200 pixels, which
  // reads 1,228,800 bytes and writes 921,600.
  if (frame.size() < pixels * 4) return com::E_FAIL;
  const std::uint8_t* src = frame.data();
  std::uint8_t* dst = buffer_.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    src += 4;
    dst += 3;
  }
  return com::S_OK;
}

FrameData FrameConverter::Output() const {
  return FrameData{buffer_.data(), output_.biSizeImage, output_.biSizeImage};
}

}  // namespace vidane::filters
