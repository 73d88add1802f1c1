/*
 * Turns four-character codes into text and compares them, and fills in and checks the headers of
 * 24-bit RGB images.
 */
#include "vfw/bitmap_info.h"

#include <cstdio>

namespace vidane::vfw {

std::string FourCCText(FourCC code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    // One unprintable byte discards the letters gathered so far, so the result is either all four
    // characters or the whole value in hex.
    if (c < 0x20 || c > 0x7E) {
      char hex[11];
      std::snprintf(hex, sizeof hex, "0x%08X", code);
      return hex;
    }
    text += c;
  }
  return text;
}

bool SameFourCC(FourCC a, FourCC b) {
  auto fold = [](FourCC v) {
    FourCC out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      FourCC c = (v >> shift) & 0xFF;
      if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
      out |= c << shift;
    }
    return out;
  };
  return fold(a) == fold(b);
}

BitmapInfoHeader Rgb24Header(std::int32_t width, std::int32_t height) {
  BitmapInfoHeader h;
  h.biSize = sizeof h;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = kCompressionRgb;
  // Rows are padded: 5 × -4 gives 16-byte rows and 64 bytes, while biHeight stays -4.
  h.biSizeImage = Rgb24ImageSize(width, height);
  return h;
}

bool HasUsableSize(const BitmapInfoHeader& h) {
  return h.biWidth > 0 && h.biWidth <= kMaxDimension && h.biHeight != 0 &&
         h.biHeight >= -kMaxDimension && h.biHeight <= kMaxDimension;
}

}  // namespace vidane::vfw
