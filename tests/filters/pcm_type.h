// A PCM audio media type for the filter tests: mono at `rate`, `bits` per sample.
#pragma once

#include <cstdint>

#include "dshow/formats.h"
#include "dshow/media_guids.h"
#include "dshow/media_type.h"

namespace vidane::filters::testing {

inline dshow::MediaType PcmType(std::uint16_t bits, std::uint32_t rate = 11025,
                                std::uint16_t tag = dshow::WAVE_FORMAT_PCM) {
  dshow::WaveFormatEx wave;
  wave.wFormatTag = tag;
  wave.nChannels = 1;
  wave.nSamplesPerSec = rate;
  wave.nBlockAlign = static_cast<std::uint16_t>(bits / 8);
  wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
  wave.wBitsPerSample = bits;
  dshow::MediaType type;
  type.major_type = dshow::MEDIATYPE_Audio;
  type.subtype = dshow::MEDIASUBTYPE_PCM;
  type.SetFormat(dshow::FORMAT_WaveFormatEx, wave);
  return type;
}

}  // namespace vidane::filters::testing
