// A camera capture filter for the camera tests, with everything the camera graph relies on under
// the test's control: which pins exist (capture, preview), the stream configuration's capabilities
// and how SetFormat answers, where a video control answers, the camera's 32-bit properties, its
// memory, the events the host enabled, and a log of every kernel-streaming request with its bytes.
// Frames are delivered every few milliseconds, each filled with its frame number.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "com/com_ptr.h"
#include "dshow/capture_interfaces.h"
#include "dshow/ks_interfaces.h"
#include "dshow/source_filter.h"
#include "dshow/source_stream.h"
#include "platform/event.h"
#include "platform/lock.h"

namespace vidane::device::testing {

inline constexpr com::CLSID kFakeCameraClsid =
    com::GuidLiteral("{7C21A0E4-5B93-4F8D-A6C1-0E2D94B3F758}");

enum class SetFormatPolicy {
  kListedSizes,  // accepts a listed size in any format the capabilities have
  kRefuseAll,
  kSizeOnly,  // keeps its compression and takes only the size (a camera that cannot do RGB)
};

struct FakeCameraConfig {
  bool capture_pin = true;
  bool preview_pin = true;
  bool stream_config = true;
  std::vector<dshow::VideoInfoHeader> caps;
  // A capability of another format kind before the others.
  bool other_kind_first = false;
  dshow::VideoInfoHeader initial;  // the format before any SetFormat
  SetFormatPolicy set_format = SetFormatPolicy::kListedSizes;
  bool video_control_on_capture_pin = false;
  bool ks_object = true;
  bool property_set = true;
  bool memory_reads = true;
  std::uint8_t mode_byte = 0x05;
  int frame_interval_ms = 3;
};

// One kernel-streaming request as the handle received it.
struct KsCall {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;  // the output buffer as the caller passed it
  std::uint32_t out_size = 0;
};

// What every filter and handle of one fake camera shares. Any thread.
class FakeCameraState {
 public:
  explicit FakeCameraState(FakeCameraConfig config) : config(std::move(config)) {}

  const FakeCameraConfig config;

  std::uint32_t Property(std::uint32_t id) EXCLUDES(lock_);
  void SetProperty(std::uint32_t id, std::uint32_t value) EXCLUDES(lock_);
  std::vector<KsCall> Calls() EXCLUDES(lock_);
  void ClearCalls() EXCLUDES(lock_);
  std::vector<dshow::MediaType> SetFormats() EXCLUDES(lock_);
  // Signals the event the host enabled for `event_id`; false when none is enabled or it is gone.
  bool Fire(std::uint32_t event_id) EXCLUDES(lock_);
  // Makes property reads through IKsPropertySet wait until Release (for tests of the monitor).
  void HoldReads() EXCLUDES(lock_);
  void ReleaseReads() EXCLUDES(lock_);
  // Property reads through IKsPropertySet waiting now.
  int HeldReads() EXCLUDES(lock_);

  com::HRESULT KsRequest(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                         std::uint32_t out_size) EXCLUDES(lock_);
  com::HRESULT ReadProperty(std::uint32_t id, std::uint32_t* value) EXCLUDES(lock_);
  void RecordSetFormat(const dshow::MediaType& type) EXCLUDES(lock_);
  // The format every pin streams: preview follows capture, as on real cameras.
  dshow::VideoInfoHeader Format() EXCLUDES(lock_);
  void SetFormat(const dshow::VideoInfoHeader& format) EXCLUDES(lock_);

  std::atomic<std::int64_t> frames{0};

 private:
  platform::Lock lock_;
  std::condition_variable released_;
  std::map<std::uint32_t, std::uint32_t> properties_ GUARDED_BY(lock_);
  std::vector<KsCall> calls_ GUARDED_BY(lock_);
  std::vector<dshow::MediaType> set_formats_ GUARDED_BY(lock_);
  dshow::VideoInfoHeader format_ GUARDED_BY(lock_) = config.initial;
  // Like a driver, the fake does not keep the host's events alive.
  std::map<std::uint32_t, std::weak_ptr<platform::Event>> events_ GUARDED_BY(lock_);
  bool hold_ GUARDED_BY(lock_) = false;
  int held_ GUARDED_BY(lock_) = 0;
};

// Creates the capture filter of a fake camera.
com::ComPtr<dshow::IBaseFilter> CreateFakeCamera(std::shared_ptr<FakeCameraState> state);

// A VIDEOINFOHEADER of width × height with `bits` and `compression`, `interval` per frame.
dshow::VideoInfoHeader VideoInfo(std::int32_t width, std::int32_t height, std::uint16_t bits = 24,
                                 std::uint32_t compression = 0, dshow::ReferenceTime interval = 0);

}  // namespace vidane::device::testing
