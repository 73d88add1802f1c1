// A media type: what flows over one pin connection. Value type; copying copies the format block.
// Not thread-safe; each holder keeps its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "com/guid.h"
#include "dshow/formats.h"
#include "dshow/media_guids.h"

namespace vidane::dshow {

class MediaType {
 public:
  Guid major_type;
  Guid subtype;
  bool fixed_size_samples = true;
  bool temporal_compression = false;
  std::uint32_t sample_size = 1;
  Guid format_type;

  MediaType() = default;
  MediaType(const Guid& major, const Guid& sub) : major_type(major), subtype(sub) {}

  // Format block.
  const std::uint8_t* FormatData() const { return format_.data(); }
  std::uint8_t* FormatData() { return format_.data(); }
  std::size_t FormatSize() const { return format_.size(); }
  bool HasFormat() const { return !format_.empty(); }
  void SetFormat(const void* data, std::size_t size);
  template <class T>
  void SetFormat(const Guid& type, const T& block) {
    format_type = type;
    SetFormat(&block, sizeof block);
  }
  // Grows or shrinks the block (new bytes are zero) and returns it.
  std::uint8_t* ResizeFormat(std::size_t size);
  void ClearFormat() {
    format_.clear();
    format_type = GUID_NULL;
  }

  // The block read as T when it is at least sizeof(T) bytes long, else null. The packed format
  // structs have alignment 1, so any block may be read this way.
  template <class T>
  const T* FormatAs() const {
    static_assert(alignof(T) == 1, "format blocks are read through packed structs");
    return format_.size() >= sizeof(T) ? reinterpret_cast<const T*>(format_.data()) : nullptr;
  }
  template <class T>
  T* FormatAs() {
    static_assert(alignof(T) == 1, "format blocks are read through packed structs");
    return format_.size() >= sizeof(T) ? reinterpret_cast<T*>(format_.data()) : nullptr;
  }
  // The VIDEOINFOHEADER of a FORMAT_VideoInfo type with a full block, else null.
  const VideoInfoHeader* VideoInfo() const {
    return format_type == FORMAT_VideoInfo ? FormatAs<VideoInfoHeader>() : nullptr;
  }
  VideoInfoHeader* VideoInfo() {
    return format_type == FORMAT_VideoInfo ? FormatAs<VideoInfoHeader>() : nullptr;
  }
  // The WAVEFORMATEX of a FORMAT_WaveFormatEx type with a full block, else null.
  const WaveFormatEx* WaveFormat() const {
    return format_type == FORMAT_WaveFormatEx ? FormatAs<WaveFormatEx>() : nullptr;
  }

  // A type is valid once its major type is set.
  bool IsValid() const { return !(major_type == GUID_NULL); }
  // Partially specified: the major type, subtype or format type is left open (GUID_NULL).
  bool IsPartiallySpecified() const;
  // True when every field that `partial` sets matches this type (format blocks compared when the
  // partial type has a format type and a block).
  bool MatchesPartial(const MediaType& partial) const;
  void Clear() { *this = MediaType(); }

  // Two types are the same type when their major type, subtype, format type and format block
  // agree; the sample size and the two flags describe samples, not the type.
  friend bool operator==(const MediaType& a, const MediaType& b);

 private:
  std::vector<std::uint8_t> format_;
};

// A video type for an uncompressed or compressed bitmap format: major type video, FORMAT_VideoInfo,
// subtype from the bitmap header, sample size from biSizeImage (or the bitmap arithmetic).
MediaType MakeVideoType(const VideoInfoHeader& vih);
// An audio type with a WAVEFORMATEX block.
MediaType MakeAudioType(const WaveFormatEx& wfx);
// PCM of that shape, with its block alignment and byte rate filled in.
WaveFormatEx MakePcmFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);

}  // namespace vidane::dshow
