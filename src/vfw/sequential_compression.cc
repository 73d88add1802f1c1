/*
 * Runs an open codec over consecutive frames, with all state kept in the caller's CompressVars.
 * Start negotiates formats and sizes the output buffer, each frame call fills that buffer and
 * advances the counters, and the end call stops the codec. The running flag ties them together:
 * without it a frame call returns null and the end call does nothing.
 */
#include "vfw/sequential_compression.h"

#include <algorithm>

namespace vidane::vfw {
namespace {

// The bytes one frame may take: the smaller of the caller's limit and the data rate's share.
std::uint32_t FrameSizeLimit(const CompressVars& vars, std::int32_t requested) {
  // Zero means no limit, so a negative request is treated like none.
  std::uint32_t limit = requested > 0 ? static_cast<std::uint32_t>(requested) : 0;
  if (vars.data_rate > 0 && vars.frames_per_second > 0) {
    // The product is formed in 64 bits because data_rate * 1024 can overflow 32. For example, 300
    // at 30 frames per second gives 307200 / 30 = 10240 bytes.
    auto share = static_cast<std::uint32_t>(static_cast<std::int64_t>(vars.data_rate) * 1024 /
                                            vars.frames_per_second);
    limit = limit == 0 ? share : std::min(limit, share);
  }
  return limit;
}

}  // namespace

bool SeqCompressFrameStart(CompressVars& vars, const BitmapInfoHeader& input) {
  // A sequence still running is ended first, even if the new settings are then refused.
  SeqCompressFrameEnd(vars);
  if ((vars.flags & kCompressVarsValid) == 0 || vars.codec == nullptr ||
      vars.output_format == nullptr) {
    return false;
  }
  Codec& codec = *vars.codec;
  if (codec.CompressQuery(input, vars.output_format) != ICERR_OK) return false;
  std::int32_t max_size = codec.CompressGetSize(input, *vars.output_format);
  if (max_size <= 0) return false;
  if (!vars.state.empty()) codec.SetState(vars.state);  // the codec judges the block
  if (codec.CompressBegin(input, *vars.output_format) != ICERR_OK) return false;
  vars.sequence.input = input;
  vars.sequence.output.resize(static_cast<std::size_t>(max_size));
  vars.sequence.running = true;
  vars.frame = 0;
  vars.frames_since_key = 0;
  return true;
}

const std::uint8_t* SeqCompressFrame(CompressVars& vars, std::uint32_t flags,
                                     std::span<const std::uint8_t> bits, bool& key_frame,
                                     std::int32_t& size) {
  if (!vars.sequence.running) return nullptr;
  // With key_interval 3, the counter reads 1, 2, 3 after frames 0, 1, 2, so frame 3 is the next
  // key frame.
  const bool want_key = (flags & kCompressKeyFrame) != 0 || vars.frame == 0 ||
                        (vars.key_interval > 0 && vars.frames_since_key >= vars.key_interval);
  CompressParams params;
  params.flags = want_key ? kCompressKeyFrame : 0;
  params.output_format = vars.output_format;
  params.output = vars.sequence.output;
  params.input_format = &vars.sequence.input;
  params.input = bits;
  params.frame_number = vars.frame;
  params.frame_size_limit = FrameSizeLimit(vars, size);
  params.quality = vars.quality;
  // A failed frame leaves the counters alone, so the next call uses the same frame number.
  if (vars.codec->Compress(params) != ICERR_OK) return nullptr;
  key_frame = (params.output_flags & kFrameKeyFrame) != 0;
  size = static_cast<std::int32_t>(params.output_size);
  // Counts from what the codec reports, not from what was asked: an unrequested key frame also
  // restarts the interval.
  vars.frames_since_key = key_frame ? 1 : vars.frames_since_key + 1;
  ++vars.frame;
  return vars.sequence.output.data();
}

void SeqCompressFrameEnd(CompressVars& vars) {
  if (!vars.sequence.running) return;
  if (vars.codec != nullptr) vars.codec->CompressEnd();
  vars.sequence.running = false;
  vars.sequence.output = {};
}

}  // namespace vidane::vfw
