// What a frame sink keeps to turn camera frames into 24-bit RGB: the bitmap header it was prepared
// for, the RGB24 output header, the output buffer (page memory) and, for compressed formats, an
// open decompressor. Everything is renewed only when the input header changes, so one decompressor
// begin and one buffer serve every frame of a format.
//
// Threads: one thread at a time (the sink calls it under its filter lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "com/hresult.h"
#include "dshow/formats.h"
#include "filters/frame_hooks.h"
#include "platform/pages.h"
#include "vfw/codec.h"
#include "vfw/codec_registry.h"

namespace vidane::filters {

// The RGB24 header for frames of `input`'s size: biSize 40, the input's width and height (the
// height keeps its sign), 1 plane, 24 bits, BI_RGB, rows padded to 4 bytes, the rest 0.
dshow::BitmapInfoHeader Rgb24OutputHeader(const dshow::BitmapInfoHeader& input);

class FrameConverter {
 public:
  // `codecs` must outlive the converter.
  explicit FrameConverter(const vfw::CodecRegistry& codecs = vfw::CodecRegistry::Installed());
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // Makes the converter ready for frames of `input`. Nothing happens when `input` equals the
  // header it was last prepared for, byte for byte. Otherwise the open decompressor is ended and
  // closed, the output buffer freed, `input` saved, and a new output buffer of the RGB24 size
  // allocated; with `decoder` a decompressor for `input` is located and begun.
  // E_FAIL when no decompressor is found or it refuses to begin: the header stays saved, so frames
  // of the same format are refused until the format changes. E_OUTOFMEMORY when the buffer cannot
  // be had (sizes beyond the codecs' limits included): then nothing stays saved and the next frame
  // tries again.
  com::HRESULT Prepare(const dshow::BitmapInfoHeader& input, bool decoder);

  // Decodes one frame of the prepared format into the output buffer. E_FAIL without an open
  // decompressor or when the frame does not decode.
  com::HRESULT Decode(std::span<const std::uint8_t> frame);

  // Copies the first three bytes of every 4-byte pixel into the output buffer, rows packed
  // without padding. Nothing is converted when the prepared width or height is not positive.
  // E_FAIL when `frame` is shorter than width × height × 4 bytes.
  com::HRESULT ConvertRgb32(std::span<const std::uint8_t> frame);

  // The output buffer and the output header's biSizeImage.
  FrameData Output() const;
  const dshow::BitmapInfoHeader& OutputHeader() const { return output_; }
  const dshow::BitmapInfoHeader& SavedInput() const { return saved_; }
  bool HasDecoder() const { return codec_ != nullptr; }

  // Ends and closes the decompressor and frees the buffer; the saved header becomes all zero.
  void Reset();

 private:
  void CloseDecoder();
  void FreeBuffer();

  const vfw::CodecRegistry& codecs_;
  dshow::BitmapInfoHeader saved_;  // all zero until the first Prepare
  dshow::BitmapInfoHeader output_;
  platform::PageBuffer buffer_;
  std::unique_ptr<vfw::Codec> codec_;
};

}  // namespace vidane::filters
