/*
 * Holds a table of codec entries and opens instances from it. An entry pairs a description and its
 * capabilities with a factory; Open picks an entry by code, while Locate also asks opened
 * instances whether they take the formats. Both go through OpenEntry, which checks the mode before
 * the factory runs. The table is const once constructed, so lookups need no lock and pointers to
 * entries stay valid as long as the registry.
 */
#include "vfw/codec_registry.h"

#include <string>
#include <utility>

#include "vfw/h264_codec.h"
#include "vfw/mjpg_codec.h"
#include "vfw/yuv_decompressor.h"

namespace vidane::vfw {
namespace {

CodecInfo MakeInfo(FourCC handler, std::uint32_t flags, std::string description) {
  CodecInfo info;
  info.type = kCodecTypeVideo;
  info.handler = handler;
  info.flags = flags;
  // The short name is derived from the code, so the two cannot disagree.
  info.name = FourCCText(handler);
  info.description = std::move(description);
  return info;
}

CodecEntry YuvEntry(FourCC handler, std::vector<FourCC> aliases, YuvLayout layout,
                    std::string description) {
  CodecEntry e;
  e.info = MakeInfo(handler, 0, std::move(description));
  e.decompresses = true;
  e.aliases = std::move(aliases);
  // The layout is captured by value because the factory outlives this call. One decompressor class
  // thus serves all four YUV entries.
  e.create = [layout](const CodecInfo& info, CodecMode mode) -> std::unique_ptr<Codec> {
    return std::make_unique<YuvDecompressor>(info, mode, layout);
  };
  return e;
}

std::vector<CodecEntry> InstalledEntries() {
  std::vector<CodecEntry> entries;
  CodecEntry mjpg;
  mjpg.info = MakeInfo(kFourCCMjpg, kCodecSupportsQuality | kCodecSupportsCrunch,
                       "Motion JPEG (libjpeg-turbo)");
  mjpg.compresses = true;
  mjpg.decompresses = true;
  mjpg.create = [](const CodecInfo& info, CodecMode mode) -> std::unique_ptr<Codec> {
    return std::make_unique<MjpgCodec>(info, mode);
  };
  entries.push_back(std::move(mjpg));
  CodecEntry h264;
  // Unlike MJPG, this entry is marked temporal, since its frames can depend on earlier ones.
  h264.info = MakeInfo(kFourCCH264, kCodecSupportsQuality | kCodecSupportsCrunch | kCodecTemporal,
                       "H.264 (OpenH264)");
  // decompresses keeps its default of false, so Supports turns down decompression modes for this
  // entry.
  h264.compresses = true;
  // Other codes recordings name H.264 by.
  h264.aliases = {MakeFourCC('X', '2', '6', '4'), MakeFourCC('A', 'V', 'C', '1'),
                  MakeFourCC('D', 'A', 'V', 'C')};
  h264.create = [](const CodecInfo& info, CodecMode mode) -> std::unique_ptr<Codec> {
    return std::make_unique<H264Codec>(info, mode);
  };
  entries.push_back(std::move(h264));
  entries.push_back(
      YuvEntry(kFourCCYuy2, {kFourCCYuyv}, YuvLayout::kYuy2, "YUY2 to RGB24 (libyuv)"));
  entries.push_back(YuvEntry(kFourCCUyvy, {}, YuvLayout::kUyvy, "UYVY to RGB24 (libyuv)"));
  entries.push_back(
      YuvEntry(kFourCCI420, {kFourCCIyuv}, YuvLayout::kI420, "I420 to RGB24 (libyuv)"));
  entries.push_back(YuvEntry(kFourCCNv12, {}, YuvLayout::kNv12, "NV12 to RGB24 (libyuv)"));
  return entries;
}

bool Answers(const CodecEntry& e, FourCC handler) {
  if (SameFourCC(e.info.handler, handler)) return true;
  for (FourCC alias : e.aliases) {
    if (SameFourCC(alias, handler)) return true;
  }
  return false;
}

bool Supports(const CodecEntry& e, CodecMode mode) {
  if (IsCompressMode(mode)) return e.compresses;
  if (IsDecompressMode(mode)) return e.decompresses;
  // Of the modes that neither compress nor decompress, query opens every entry; kDraw is refused.
  return mode == CodecMode::kQuery;
}

std::string ModeText(CodecMode mode) {
  if (IsCompressMode(mode)) return "compression";
  if (IsDecompressMode(mode)) return "decompression";
  return "mode " + std::to_string(static_cast<std::uint32_t>(mode));
}

}  // namespace

CodecRegistry::CodecRegistry(std::vector<CodecEntry> entries) : entries_(std::move(entries)) {}

const CodecRegistry& CodecRegistry::Installed() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // first use needs no lock of its own.
  static const CodecRegistry installed(InstalledEntries());
  return installed;
}

const CodecEntry* CodecRegistry::Find(FourCC type, FourCC handler) const {
  for (const CodecEntry& e : entries_) {
    // The first match in table order wins, so an entry whose code or alias repeats an earlier one
    // of the same type is not reached by code.
    if (SameFourCC(e.info.type, type) && Answers(e, handler)) return &e;
  }
  return nullptr;
}

std::unique_ptr<Codec> CodecRegistry::OpenEntry(const CodecEntry& entry, CodecMode mode) {
  // An empty std::function would throw when called, so an entry without a factory is treated like
  // an unsupported mode.
  if (!Supports(entry, mode) || !entry.create) return nullptr;
  // The factory receives the entry's own description, not the code asked for: opening YUYV passes
  // on the info whose handler is YUY2.
  return entry.create(entry.info, mode);
}

Result<std::unique_ptr<Codec>> CodecRegistry::Open(FourCC type, FourCC handler,
                                                   CodecMode mode) const {
  const CodecEntry* entry = Find(type, handler);
  if (entry == nullptr) {
    return Error{0,
                 "open codec " + FourCCText(type) + "." + FourCCText(handler) + ": not installed"};
  }
  std::unique_ptr<Codec> codec = OpenEntry(*entry, mode);
  // The entry exists here, so the message blames the mode, for example "no decompression" for
  // H264.
  if (!codec) {
    return Error{
        0, "open codec " + FourCCText(type) + "." + FourCCText(handler) + ": no " + ModeText(mode)};
  }
  return codec;
}

Result<std::unique_ptr<Codec>> CodecRegistry::Locate(FourCC type, FourCC handler,
                                                     const BitmapInfoHeader& in,
                                                     const BitmapInfoHeader* out,
                                                     CodecMode mode) const {
  auto try_entry = [&](const CodecEntry& e) -> std::unique_ptr<Codec> {
    if (!SameFourCC(e.info.type, type)) return nullptr;
    std::unique_ptr<Codec> codec = OpenEntry(e, mode);
    if (!codec) return nullptr;
    // The instance is opened first because only it can judge the formats. One that answers
    // anything but ICERR_OK, positive values included, is destroyed when the lambda returns.
    std::int32_t r =
        IsCompressMode(mode) ? codec->CompressQuery(in, out) : codec->DecompressQuery(in, out);
    return r == ICERR_OK ? std::move(codec) : nullptr;
  };
  // Other modes have no format question to ask, so they go straight to the error below.
  if (IsCompressMode(mode) || IsDecompressMode(mode)) {
    // A handler of 0 names no codec and skips the lookup. An unknown handler also leaves this
    // null, and the search goes on through the whole table.
    const CodecEntry* named = handler != 0 ? Find(type, handler) : nullptr;
    if (named != nullptr) {
      if (std::unique_ptr<Codec> codec = try_entry(*named)) return codec;
    }
    for (const CodecEntry& e : entries_) {
      // The named entry has already refused; comparing addresses keeps it from being opened and
      // asked a second time.
      if (&e == named) continue;
      if (std::unique_ptr<Codec> codec = try_entry(e)) return codec;
    }
  }
  return Error{0, "locate codec " + FourCCText(type) + "." + FourCCText(handler) + ": none for " +
                      ModeText(mode) + " of " + FourCCText(in.biCompression) + " " +
                      std::to_string(in.biWidth) + "x" + std::to_string(in.biHeight)};
}

std::optional<CodecInfo> CodecRegistry::InfoAt(FourCC type, std::size_t index) const {
  for (const CodecEntry& e : entries_) {
    if (type != 0 && !SameFourCC(e.info.type, type)) continue;
    // Counts down over matching entries only. In the installed table, type 0 with index 2 passes
    // MJPG and H264 and returns YUY2.
    if (index-- == 0) return e.info;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Codec>> OpenCodec(FourCC type, FourCC handler, CodecMode mode) {
  return CodecRegistry::Installed().Open(type, handler, mode);
}

Result<std::unique_ptr<Codec>> LocateCodec(FourCC type, FourCC handler, const BitmapInfoHeader& in,
                                           const BitmapInfoHeader* out, CodecMode mode) {
  return CodecRegistry::Installed().Locate(type, handler, in, out, mode);
}

}  // namespace vidane::vfw
