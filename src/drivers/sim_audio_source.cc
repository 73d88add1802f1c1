/*
 * Generates a sine tone in time slots of fixed length, so that a buffer's samples and time stamps
 * follow from its slot number and the format. While the filter runs, Step takes a due slot and has
 * FillSlot write it into a sample; FillBuffer does the same for the slot that the stream time
 * falls in. FirstSample sets the slot borders for both the buffer size and the filling, so the two
 * agree.
 */
#include "drivers/sim_audio_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dshow/media_guids.h"

namespace vidane::drivers {

namespace {

using com::HRESULT;
using dshow::ReferenceTime;

constexpr std::uint32_t kDefaultRate = 22050;
constexpr double kAmplitude = 0.25;  // of full scale
constexpr int kAudioBuffers = 4;

// The first sample of buffer `slot` at `rate` samples a second.
std::int64_t FirstSample(std::int64_t slot, std::uint32_t rate) {
  // Rounded down from the stream's start, so the error does not add up: at 22050 a second a slot
  // is 1102.5 samples long, slots 0, 1 and 2 start at 0, 1102 and 2205, and the lengths alternate
  // between 1102 and 1103.
  return slot * rate * kAudioBufferTime / dshow::kUnitsPerSecond;
}

}  // namespace

SimAudioPin::SimAudioPin(dshow::SourceFilter* filter)
    : PcmLivePin(filter, "Capture", dshow::MakePcmFormat(kDefaultRate, 1, 16)) {}

HRESULT SimAudioPin::DecideBufferSize(dshow::IMemAllocator* allocator,
                                      dshow::AllocatorProperties* request) {
  const dshow::WaveFormatEx f = Format();
  dshow::AllocatorProperties want = *request;
  want.cBuffers = std::max(want.cBuffers, kAudioBuffers);
  // Slot 0 can be a sample shorter than others, hence the extra one: 1102 + 1 samples of 2 bytes
  // ask for 2206 bytes.
  const std::int64_t samples = FirstSample(1, f.nSamplesPerSec) + 1;
  want.cbBuffer =
      std::max<std::int32_t>(want.cbBuffer, static_cast<std::int32_t>(samples * f.nBlockAlign));
  if (want.cbAlign <= 0) want.cbAlign = 1;
  dshow::AllocatorProperties got;
  HRESULT hr = allocator->SetProperties(want, &got);
  if (com::Failed(hr)) return hr;
  return got.cbBuffer < want.cbBuffer ? com::E_FAIL : com::S_OK;
}

HRESULT SimAudioPin::FillBuffer(dshow::IMediaSample* sample) {
  // A stream time of 120 ms falls in slot 2 (100 to 150 ms); a time before the start counts as
  // slot 0.
  return FillSlot(sample, std::max<ReferenceTime>(StreamNow(), 0) / kAudioBufferTime);
}

HRESULT SimAudioPin::FillSlot(dshow::IMediaSample* sample, std::int64_t slot) {
  const dshow::WaveFormatEx f = Format();
  std::uint8_t* data = nullptr;
  if (com::Failed(sample->GetPointer(&data)) || !data) return com::E_FAIL;
  const std::int64_t first = FirstSample(slot, f.nSamplesPerSec);
  const std::int64_t count = FirstSample(slot + 1, f.nSamplesPerSec) - first;
  const std::int64_t bytes = count * f.nBlockAlign;
  if (bytes > sample->GetSize()) return com::E_FAIL;
  for (std::int64_t i = 0; i < count; ++i) {
    // The phase comes from the sample's number in the whole stream, so no state is carried between
    // calls and a skipped slot leaves later ones in step.
    const double phase =
        2.0 * std::numbers::pi * kToneHz * static_cast<double>(first + i) / f.nSamplesPerSec;
    const double v = kAmplitude * std::sin(phase);
    for (int c = 0; c < f.nChannels; ++c) {
      std::uint8_t* at = data + i * f.nBlockAlign + c * (f.wBitsPerSample / 8);
      if (f.wBitsPerSample == 16) {
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        std::memcpy(at, &s, sizeof s);
      } else {
        *at = static_cast<std::uint8_t>(128 + std::lround(v * 127.0));
      }
    }
  }
  sample->SetActualDataLength(static_cast<std::int32_t>(bytes));
  ReferenceTime start = slot * kAudioBufferTime;
  ReferenceTime stop = start + kAudioBufferTime;
  sample->SetTime(&start, &stop);
  // Media time counts samples, unlike the stream time above: at 22050 a second slot 1 is 1102 to
  // 2205.
  std::int64_t media_start = first;
  std::int64_t media_stop = first + count;
  sample->SetMediaTime(&media_start, &media_stop);
  sample->SetSyncPoint(true);
  sample->SetDiscontinuity(TakeDiscontinuity());
  return com::S_OK;
}

std::chrono::milliseconds SimAudioPin::Step() {
  if (!IsRunning()) return NotRunningWait();
  std::chrono::milliseconds wait;
  std::optional<std::int64_t> slot = TakeDueSlot(kAudioBufferTime, &wait);
  if (!slot) return wait;
  if (!DeliverSample([&](dshow::IMediaSample* s) { return FillSlot(s, *slot); })) {
    // The short wait keeps repeated failures from spinning; after a success, 0 lets the next slot
    // be looked for at once.
    return std::chrono::milliseconds(1);
  }
  return std::chrono::milliseconds(0);
}

com::ComPtr<dshow::IBaseFilter> SimAudioSource::Create(SimAudioSource** self) {
  SimAudioSource* filter = com::MakeObject<SimAudioSource>();
  if (self) *self = filter;
  return com::ComPtr<dshow::IBaseFilter>::Adopt(filter);
}

SimAudioSource::SimAudioSource() : SourceFilter(nullptr, kSimAudioSourceClsid) {
  auto pin = std::make_unique<SimAudioPin>(this);
  // Taken before the move, which leaves the local pointer empty.
  pin_ = pin.get();
  AddPin(std::move(pin));
}

HRESULT SimAudioSource::GetState(std::uint32_t timeout_ms, dshow::FilterState* state) {
  return dshow::LiveSourceState(SourceFilter::GetState(timeout_ms, state), state);
}

}  // namespace vidane::drivers
