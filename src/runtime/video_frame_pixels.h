// The pixels of uncompressed camera frames, as the preview drawing and the stills read them.
//
// A frame is uncompressed when its header says BI_RGB with 16 (RGB555), 24 or 32 bits, or
// BI_BITFIELDS with 16 (RGB565) or 32 bits per pixel (the usual masks; the header carries none).
// Rows are padded to 4 bytes; a positive height is a bottom-up frame, a negative one top-down.
//
// Threads: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dshow/formats.h"

namespace vidane::runtime {

bool IsUncompressedFrame(const dshow::BitmapInfoHeader& header);
// Bytes of one row of the frame.
std::int64_t FrameRowBytes(const dshow::BitmapInfoHeader& header);
// Bytes of one pixel (2, 3 or 4).
int FramePixelBytes(const dshow::BitmapInfoHeader& header);

// Converts `width` x `rows` pixels of an uncompressed frame into 4-byte blue, green, red, unused
// pixels (the surface layout): row r starts at src + r * src_step (the step may be negative) and
// goes to dst + r * dst_stride. 0 on success, as libyuv reports.
int FrameRowsToXrgb(const dshow::BitmapInfoHeader& header, const std::uint8_t* src,
                    std::int64_t src_step, std::uint8_t* dst, int dst_stride, int width, int rows);

// The whole frame as a 24-bit bottom-up picture of its own size (rows padded to 4 bytes with
// zeros) at `out`, which must hold stride x |height| bytes: 24-bit rows are copied, 32-bit ones
// lose their fourth byte, 16-bit pixels are widened with their low bits clear (0x7FFF becomes
// F8 F8 F8). Rows that `size` bytes do not hold are left black. False when the frame is not
// uncompressed.
bool FrameToRgb24(const dshow::BitmapInfoHeader& header, const std::uint8_t* data,
                  std::size_t size, std::uint8_t* out);

}  // namespace vidane::runtime
