/*
 * Converts the fixed AVI header records between structs and file bytes, and builds the records for
 * 24-bit RGB frames and PCM sound. Each Encode fills a zeroed buffer at fixed offsets and its
 * Decode reads the same offsets back, so the two must change together. Decode gets a bare pointer,
 * so the caller checks the length first.
 */
#include "avi/headers.h"

#include "platform/byte_order.h"

namespace vidane::avi {

using platform::GetU16;
using platform::GetU32;
using platform::PutU16;
using platform::PutU32;

std::vector<std::uint8_t> MainHeader::Encode() const {
  std::vector<std::uint8_t> b(kSize, 0);
  // Array order is file order: field i goes to byte 4 * i, so flags lands at 12. Ten fields fill
  // 40 of the 56 bytes; the last 16 stay zero.
  const std::uint32_t fields[] = {micro_sec_per_frame, max_bytes_per_sec, padding_granularity,
                                  flags, total_frames, initial_frames, streams,
                                  suggested_buffer_size, width, height};
  for (std::size_t i = 0; i < std::size(fields); ++i) PutU32(&b[4 * i], fields[i]);
  return b;
}

MainHeader MainHeader::Decode(const std::uint8_t* p) {
  MainHeader h;
  // Must list the fields in the same order as Encode, or values change places on a round trip.
  std::uint32_t* fields[] = {&h.micro_sec_per_frame, &h.max_bytes_per_sec, &h.padding_granularity,
                             &h.flags, &h.total_frames, &h.initial_frames, &h.streams,
                             &h.suggested_buffer_size, &h.width, &h.height};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU32(p + 4 * i);
  return h;
}

std::vector<std::uint8_t> StreamHeader::Encode() const {
  std::vector<std::uint8_t> b(kSize, 0);
  PutU32(&b[0], type);
  PutU32(&b[4], handler);
  PutU32(&b[8], flags);
  PutU16(&b[12], priority);
  PutU16(&b[14], language);
  // Length is the fifth field here, at 16 + 4 * 4 = 32; kLengthOffset repeats that number, so the
  // order cannot change alone.
  const std::uint32_t fields[] = {initial_frames, scale, rate, start, length,
                                  suggested_buffer_size, quality, sample_size};
  for (std::size_t i = 0; i < std::size(fields); ++i) PutU32(&b[16 + 4 * i], fields[i]);
  PutU16(&b[48], static_cast<std::uint16_t>(frame_left));
  PutU16(&b[50], static_cast<std::uint16_t>(frame_top));
  PutU16(&b[52], static_cast<std::uint16_t>(frame_right));
  PutU16(&b[54], static_cast<std::uint16_t>(frame_bottom));
  return b;
}

StreamHeader StreamHeader::Decode(const std::uint8_t* p) {
  StreamHeader h;
  h.type = GetU32(p);
  h.handler = GetU32(p + 4);
  h.flags = GetU32(p + 8);
  h.priority = GetU16(p + 12);
  h.language = GetU16(p + 14);
  std::uint32_t* fields[] = {&h.initial_frames, &h.scale, &h.rate, &h.start, &h.length,
                             &h.suggested_buffer_size, &h.quality, &h.sample_size};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = GetU32(p + 16 + 4 * i);
  // The signed cast brings back negative edges: 0xFFFF becomes -1.
  h.frame_left = static_cast<std::int16_t>(GetU16(p + 48));
  h.frame_top = static_cast<std::int16_t>(GetU16(p + 50));
  h.frame_right = static_cast<std::int16_t>(GetU16(p + 52));
  h.frame_bottom = static_cast<std::int16_t>(GetU16(p + 54));
  return h;
}

BitmapInfoHeader BitmapInfoHeader::Rgb24(std::int32_t width, std::int32_t height) {
  BitmapInfoHeader h;
  h.width = width;
  h.height = height;
  // Rounds the row's bits up to a multiple of 32: width 5 gives 120 bits, raised to 128, so 16
  // bytes hold 15 bytes of pixels.
  const std::uint32_t stride = ((static_cast<std::uint32_t>(width) * 24 + 31) & ~31u) / 8;
  // A negative height means top-down rows, yet the size needs the row count: 5 by -2 gives 32
  // bytes.
  h.size_image = stride * static_cast<std::uint32_t>(height < 0 ? -height : height);
  return h;
}

std::vector<std::uint8_t> BitmapInfoHeader::Encode() const {
  std::vector<std::uint8_t> b(kSize, 0);
  // The record starts with its own length, which has no struct field; Decode skips it.
  PutU32(&b[0], kSize);
  PutU32(&b[4], static_cast<std::uint32_t>(width));
  PutU32(&b[8], static_cast<std::uint32_t>(height));
  PutU16(&b[12], planes);
  PutU16(&b[14], bit_count);
  PutU32(&b[16], compression);
  PutU32(&b[20], size_image);
  PutU32(&b[24], static_cast<std::uint32_t>(x_pels_per_meter));
  PutU32(&b[28], static_cast<std::uint32_t>(y_pels_per_meter));
  PutU32(&b[32], colors_used);
  PutU32(&b[36], colors_important);
  return b;
}

BitmapInfoHeader BitmapInfoHeader::Decode(const std::uint8_t* p) {
  BitmapInfoHeader h;
  h.width = static_cast<std::int32_t>(GetU32(p + 4));
  h.height = static_cast<std::int32_t>(GetU32(p + 8));
  h.planes = GetU16(p + 12);
  h.bit_count = GetU16(p + 14);
  h.compression = GetU32(p + 16);
  h.size_image = GetU32(p + 20);
  h.x_pels_per_meter = static_cast<std::int32_t>(GetU32(p + 24));
  h.y_pels_per_meter = static_cast<std::int32_t>(GetU32(p + 28));
  h.colors_used = GetU32(p + 32);
  h.colors_important = GetU32(p + 36);
  return h;
}

WaveFormat WaveFormat::Pcm(std::uint32_t samples_per_sec, std::uint16_t channels,
                           std::uint16_t bits_per_sample) {
  WaveFormat f;
  f.channels = channels;
  f.samples_per_sec = samples_per_sec;
  f.bits_per_sample = bits_per_sample;
  // Whole bytes per sample: 12 bits take 2, so a stereo frame takes 4.
  f.block_align = static_cast<std::uint16_t>(channels * ((bits_per_sample + 7) / 8));
  // Needs block_align set above: 48000 frames of 4 bytes make 192000 bytes per second.
  f.avg_bytes_per_sec = samples_per_sec * f.block_align;
  return f;
}

std::vector<std::uint8_t> WaveFormat::Encode() const {
  std::vector<std::uint8_t> b(kSize, 0);
  PutU16(&b[0], format_tag);
  PutU16(&b[2], channels);
  PutU32(&b[4], samples_per_sec);
  PutU32(&b[8], avg_bytes_per_sec);
  PutU16(&b[12], block_align);
  PutU16(&b[14], bits_per_sample);
  return b;  // extra size (offset 16) stays 0
}

WaveFormat WaveFormat::Decode(const std::uint8_t* p) {
  WaveFormat f;
  f.format_tag = GetU16(p);
  f.channels = GetU16(p + 2);
  f.samples_per_sec = GetU32(p + 4);
  f.avg_bytes_per_sec = GetU32(p + 8);
  f.block_align = GetU16(p + 12);
  f.bits_per_sample = GetU16(p + 14);
  return f;
}

StreamHeader AudioStreamHeader(const WaveFormat& format) {
  StreamHeader h;
  h.type = kStreamTypeAudio;
  // With scale 1 the rate is in sample frames per second. Length stays 0, since the format does
  // not tell how much sound follows.
  h.scale = 1;
  h.rate = format.samples_per_sec;
  h.sample_size = format.block_align;
  h.quality = 0xFFFFFFFF;
  return h;
}

}  // namespace vidane::avi
