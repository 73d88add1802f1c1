/*
 * Builds, edits and compares media types. The GUIDs and sample fields are plain members, while the
 * format block is a byte vector that SetFormat fills by copying and comparisons read byte for
 * byte. The Make functions derive subtype, block and sample size from one header, so that the
 * three agree.
 */
#include "dshow/media_type.h"

namespace vidane::dshow {

// The caller keeps its buffer, which must not point into this block. Null or empty input clears
// the block but leaves format_type alone.
void MediaType::SetFormat(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (size == 0 || p == nullptr) {
    format_.clear();
    return;
  }
  format_.assign(p, p + size);
}

// Pointers taken earlier from FormatData or FormatAs may dangle after this.
std::uint8_t* MediaType::ResizeFormat(std::size_t size) {
  format_.resize(size);
  return format_.data();
}

bool MediaType::IsPartiallySpecified() const {
  return major_type == GUID_NULL || subtype == GUID_NULL || format_type == GUID_NULL;
}

bool MediaType::MatchesPartial(const MediaType& partial) const {
  if (!(partial.major_type == GUID_NULL) && !(major_type == partial.major_type)) return false;
  if (!(partial.subtype == GUID_NULL) && !(subtype == partial.subtype)) return false;
  // A block in a partial type that leaves its format type open is ignored.
  if (!(partial.format_type == GUID_NULL)) {
    if (!(format_type == partial.format_type)) return false;
    if (partial.HasFormat() && format_ != partial.format_) return false;
  }
  return true;
}

bool operator==(const MediaType& a, const MediaType& b) {
  return a.major_type == b.major_type && a.subtype == b.subtype && a.format_type == b.format_type &&
         a.format_ == b.format_;
}

MediaType MakeVideoType(const VideoInfoHeader& vih) {
  MediaType mt(MEDIATYPE_Video, BitmapSubtype(vih.bmiHeader));
  mt.SetFormat(FORMAT_VideoInfo, vih);
  const std::uint32_t declared = vih.bmiHeader.biSizeImage;
  // biSizeImage may be 0 for uncompressed bitmaps.
  mt.sample_size = declared != 0 ? declared : DibImageSize(vih.bmiHeader);
  mt.fixed_size_samples =
      vih.bmiHeader.biCompression == BI_RGB || vih.bmiHeader.biCompression == BI_BITFIELDS;
  mt.temporal_compression = false;
  return mt;
}

MediaType MakeAudioType(const WaveFormatEx& wfx) {
  MediaType mt(MEDIATYPE_Audio, FourccGuid(wfx.wFormatTag));
  mt.SetFormat(FORMAT_WaveFormatEx, wfx);
  mt.sample_size = wfx.nBlockAlign;
  mt.fixed_size_samples = true;
  return mt;
}

WaveFormatEx MakePcmFormat(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  WaveFormatEx f;
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  // For 2 channels of 16 bits this is 2 * 16 / 8 = 4 bytes, and at 44100 Hz the byte rate is
  // 176400.
  f.nBlockAlign = static_cast<std::uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

}  // namespace vidane::dshow
