// The table of installed codecs and the ways to reach one: open by type and four-character code,
// locate one that handles a pair of formats, and list them.
//
// The layer's own table (Installed) is built once, on first use, and never changes: MJPG
// (compression and decompression), H264 (compression only; also opened as X264, AVC1 and DAVC),
// and the decompressors of YUY2 (also YUYV), UYVY, I420 (also IYUV) and NV12 to 24-bit RGB.
// Codes that are not in the table (for example "IV50") are not found. Any thread may use a
// registry at any time; each instance it opens belongs to the caller and is used by one thread at
// a time (codec.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/result.h"
#include "vfw/bitmap_info.h"
#include "vfw/codec.h"

namespace vidane::vfw {

struct CodecEntry {
  CodecInfo info;
  bool compresses = false;
  bool decompresses = false;
  std::vector<FourCC> aliases;  // further codes that open this codec
  std::function<std::unique_ptr<Codec>(const CodecInfo&, CodecMode)> create;
};

class CodecRegistry {
 public:
  explicit CodecRegistry(std::vector<CodecEntry> entries);

  // The codecs of this layer.
  static const CodecRegistry& Installed();

  // Opens the codec of `type` whose code (or an alias) is `handler`, letters compared without
  // regard to case. A compression mode needs a compressor, a decompression mode a decompressor;
  // query mode opens any codec.
  Result<std::unique_ptr<Codec>> Open(FourCC type, FourCC handler, CodecMode mode) const;

  // Finds a codec of `type` that compresses or decompresses (as `mode` says) `in` to `out` (null:
  // to any format) and returns it open. The codec named by `handler` is asked first, then every
  // codec of the type in table order.
  Result<std::unique_ptr<Codec>> Locate(FourCC type, FourCC handler, const BitmapInfoHeader& in,
                                        const BitmapInfoHeader* out, CodecMode mode) const;

  // The description of the index-th codec of `type` (0 for every type), nothing past the end.
  std::optional<CodecInfo> InfoAt(FourCC type, std::size_t index) const;

 private:
  const CodecEntry* Find(FourCC type, FourCC handler) const;
  static std::unique_ptr<Codec> OpenEntry(const CodecEntry& entry, CodecMode mode);

  const std::vector<CodecEntry> entries_;
};

// Shorthands on the installed codecs.
Result<std::unique_ptr<Codec>> OpenCodec(FourCC type, FourCC handler, CodecMode mode);
Result<std::unique_ptr<Codec>> LocateCodec(FourCC type, FourCC handler, const BitmapInfoHeader& in,
                                           const BitmapInfoHeader* out, CodecMode mode);

}  // namespace vidane::vfw
