// The fixed records of an AVI file: the main header (avih), the stream header (strh), and the two
// stream formats this layer builds itself (the bitmap header of video streams and the wave format
// of sound streams). Encode gives the bytes as stored in the file, Decode reads them back from a
// buffer of at least the record's size. Plain values: any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "avi/fourcc.h"

namespace vidane::avi {

// avih flags.
inline constexpr std::uint32_t kAvifHasIndex = 0x10;
inline constexpr std::uint32_t kAvifIsInterleaved = 0x100;
inline constexpr std::uint32_t kAvifTrustChunkType = 0x800;
// Index flag of a chunk that can be decoded on its own.
inline constexpr std::uint32_t kAviifKeyFrame = 0x10;

inline constexpr FourCC kStreamTypeVideo = MakeFourCC("vids");
inline constexpr FourCC kStreamTypeAudio = MakeFourCC("auds");

struct MainHeader {
  static constexpr std::size_t kSize = 56;
  std::uint32_t micro_sec_per_frame = 0;
  std::uint32_t max_bytes_per_sec = 0;
  std::uint32_t padding_granularity = 0;
  std::uint32_t flags = 0;
  std::uint32_t total_frames = 0;  // frames of the first video stream in the first RIFF
  std::uint32_t initial_frames = 0;
  std::uint32_t streams = 0;
  std::uint32_t suggested_buffer_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::vector<std::uint8_t> Encode() const;
  static MainHeader Decode(const std::uint8_t* p);
};

struct StreamHeader {
  static constexpr std::size_t kSize = 56;
  static constexpr std::size_t kLengthOffset = 32;
  FourCC type = 0;     // kStreamTypeVideo, kStreamTypeAudio, ...
  FourCC handler = 0;  // the codec's code, 0 for none
  std::uint32_t flags = 0;
  std::uint16_t priority = 0;
  std::uint16_t language = 0;
  std::uint32_t initial_frames = 0;
  std::uint32_t scale = 1;  // rate / scale = units per second
  std::uint32_t rate = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;  // in units: chunks, or samples of sample_size bytes
  std::uint32_t suggested_buffer_size = 0;
  std::uint32_t quality = 0xFFFFFFFF;
  std::uint32_t sample_size = 0;  // 0: one unit per chunk (video); else bytes per unit (sound)
  std::int16_t frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;

  std::vector<std::uint8_t> Encode() const;
  static StreamHeader Decode(const std::uint8_t* p);
};

// Compression 0: uncompressed RGB. A positive height stores rows bottom-up.
struct BitmapInfoHeader {
  static constexpr std::size_t kSize = 40;
  static constexpr std::uint32_t kRgb = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 24;
  std::uint32_t compression = kRgb;
  std::uint32_t size_image = 0;
  std::int32_t x_pels_per_meter = 0;
  std::int32_t y_pels_per_meter = 0;
  std::uint32_t colors_used = 0;
  std::uint32_t colors_important = 0;

  // Rows padded to four bytes, as a bottom-up 24-bit frame of this size is laid out.
  static BitmapInfoHeader Rgb24(std::int32_t width, std::int32_t height);
  std::vector<std::uint8_t> Encode() const;
  static BitmapInfoHeader Decode(const std::uint8_t* p);
};

// The 18-byte wave format (no extra bytes); format tag 1 is PCM.
struct WaveFormat {
  static constexpr std::size_t kSize = 18;
  static constexpr std::uint16_t kPcm = 1;
  std::uint16_t format_tag = kPcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;

  static WaveFormat Pcm(std::uint32_t samples_per_sec, std::uint16_t channels,
                        std::uint16_t bits_per_sample);
  std::vector<std::uint8_t> Encode() const;
  static WaveFormat Decode(const std::uint8_t* p);
};

// Stream headers as a PCM sound stream of `format` wants them: one unit per sample frame.
StreamHeader AudioStreamHeader(const WaveFormat& format);

}  // namespace vidane::avi
