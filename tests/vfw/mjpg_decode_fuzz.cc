// libFuzzer target: arbitrary bytes as a camera's Motion JPEG frame. The decoder must answer with
// a result and never read or write outside its buffers. The first byte picks the stream size, so
// that frames of every size reach the library and not only the size check.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vfw/codec_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vidane::vfw;
  if (size < 1) return 0;
  const int width = 1 + (data[0] & 0x3F);
  const int height = 1 + (data[0] >> 6) * 16;
  BitmapInfoHeader in;
  in.biWidth = width;
  in.biHeight = height;
  in.biCompression = kFourCCMjpg;
  BitmapInfoHeader out = Rgb24Header(width, height);
  auto codec = OpenCodec(kCodecTypeVideo, kFourCCMjpg, CodecMode::kDecompress);
  if (!codec || codec.value()->DecompressBegin(in, out) != ICERR_OK) return 0;
  std::vector<std::uint8_t> image(out.biSizeImage);
  // Exactly the input's bytes, so that the sanitizer sees any read past them.
  std::vector<std::uint8_t> frame(data + 1, data + size);
  codec.value()->Decompress(0, in, frame, out, image);
  return 0;
}
