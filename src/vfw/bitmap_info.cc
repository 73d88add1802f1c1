#include "vfw/bitmap_info.h"

#include <cstdio>

namespace vidane::vfw {

std::string FourCCText(FourCC code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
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
  h.width = width;
  h.height = height;
  h.planes = 1;
  h.bit_count = 24;
  h.compression = kCompressionRgb;
  h.size_image = Rgb24ImageSize(width, height);
  return h;
}

bool HasUsableSize(const BitmapInfoHeader& h) {
  return h.width > 0 && h.width <= kMaxDimension && h.height != 0 && h.height >= -kMaxDimension &&
         h.height <= kMaxDimension;
}

}  // namespace vidane::vfw
