// Compressing a sequence of frames one after the other with an open codec: the settings of the
// sequence (CompressVars), and start / frame / end. The sequence decides where key frames go (the
// first frame, then every key_interval frames, and whenever the caller asks), works out each
// frame's share of the data rate, and keeps the compressed frame in a buffer of its own.
//
// A CompressVars and its codec are used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vfw/bitmap_info.h"
#include "vfw/codec.h"

namespace vidane::vfw {

// CompressVars::flags: the caller filled in the settings.
inline constexpr std::uint32_t kCompressVarsValid = 0x0001;

struct CompressVars {
  std::uint32_t flags = 0;  // kCompressVarsValid
  Codec* codec = nullptr;   // open for compression; the caller owns it and closes it after the end
  FourCC type = kCodecTypeVideo;
  FourCC handler = 0;
  const BitmapInfoHeader* output_format = nullptr;  // from the codec; the caller owns it
  std::int32_t frame = 0;                           // frames compressed since the start
  std::int32_t key_interval = 0;  // a key frame every this many frames; 0 or less: the first only
  std::int32_t data_rate = 0;     // kilobytes per second; 0: no limit
  std::int32_t frames_per_second = 0;  // needed with data_rate to give a frame its share
  std::int32_t quality = kQualityDefault;
  std::int32_t frames_since_key = 0;  // counting the key frame itself
  std::vector<std::uint8_t> state;    // codec settings (Codec::SetState) sent at the start, if any

  // The running sequence, from SeqCompressFrameStart to SeqCompressFrameEnd.
  struct Sequence {
    bool running = false;
    BitmapInfoHeader input;
    std::vector<std::uint8_t> output;  // the last compressed frame
  } sequence;
};

// Starts a sequence of frames in format `input`: the codec must accept input → output_format.
// Sends the settings block, begins compression and resets the counters. False when the settings
// are incomplete or the codec refuses.
bool SeqCompressFrameStart(CompressVars& vars, const BitmapInfoHeader& input);

// Compresses the next frame (`bits`, the whole input image). `flags` may hold kCompressKeyFrame.
// `size` holds on entry the most bytes this frame may take (0: no limit beyond the data rate's
// share). On success returns the compressed frame (valid until the next call or the end) and sets
// `key_frame` and `size`; on failure returns null and leaves both as they were.
const std::uint8_t* SeqCompressFrame(CompressVars& vars, std::uint32_t flags,
                                     std::span<const std::uint8_t> bits, bool& key_frame,
                                     std::int32_t& size);

// Ends the running sequence (if any) and frees its buffer. The codec stays open.
void SeqCompressFrameEnd(CompressVars& vars);

}  // namespace vidane::vfw
