// A camera for VideoDevice tests, and a clock driver.
//
// FakeCamera plays the device layer's CameraDevice: it offers a list of uncompressed 24-bit sizes,
// opens at the requested size when it offers it (else at its first size), switches sizes on
// request and keeps the frame callback so that the test can deliver frames. Everything it is
// asked is kept in a FakeCameraState the test holds, which outlives the camera. Property types
// below 1000 are supported; the last set and get are recorded.
//
// AutoAdvance moves a ManualClock on in small steps whenever some thread waits on it, so that
// code pausing on that clock runs at machine speed while the test goes on.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/waitable.h"
#include "runtime/camera_device_api.h"
#include "runtime/video_device.h"

namespace vidane::runtime::testing {

struct FakeCameraState {
  platform::Lock lock;
  // What the camera offers and does.
  std::vector<dshow::VideoInfoHeader> formats GUARDED_BY(lock);
  bool open_succeeds GUARDED_BY(lock) = true;
  bool has_current_format GUARDED_BY(lock) = true;
  // Listed sizes that SetImageSize does not switch to (the camera keeps its size).
  std::vector<CaptureSize> refused GUARDED_BY(lock);
  // What it was asked.
  int opens GUARDED_BY(lock) = 0;
  int closes GUARDED_BY(lock) = 0;
  int destroyed GUARDED_BY(lock) = 0;
  bool open GUARDED_BY(lock) = false;
  WindowHandle notify_window GUARDED_BY(lock) = 0;
  CaptureSize opened_with GUARDED_BY(lock);
  std::vector<CaptureSize> size_requests GUARDED_BY(lock);
  CaptureSize current GUARDED_BY(lock);
  std::optional<std::pair<std::int32_t, std::int32_t>> last_set GUARDED_BY(lock);
  std::int32_t last_get_type GUARDED_BY(lock) = -1;
  std::int32_t property_value GUARDED_BY(lock) = 0;
  filters::FrameCallback callback GUARDED_BY(lock);
  // When set, SetImageSize waits for it (in real time) before it changes anything.
  std::shared_ptr<platform::Event> set_size_gate GUARDED_BY(lock);
  std::atomic<int> set_size_entered{0};
  // The settings dialog: shown how often, and held open until the gate is set (when there is one).
  std::atomic<int> dialogs{0};
  // The value of every byte of the frames DeliverFrame hands on.
  std::atomic<std::uint8_t> fill{0};
  std::shared_ptr<platform::Event> dialog_gate GUARDED_BY(lock);

  void Offer(std::int32_t width, std::int32_t height, std::uint32_t compression = 0,
             dshow::ReferenceTime frame_duration = 333333) EXCLUDES(lock) {
    dshow::VideoInfoHeader f;
    f.AvgTimePerFrame = frame_duration;
    f.bmiHeader.biSize = 40;
    f.bmiHeader.biWidth = width;
    f.bmiHeader.biHeight = height;
    f.bmiHeader.biPlanes = 1;
    f.bmiHeader.biBitCount = compression ? 16 : 24;
    f.bmiHeader.biCompression = compression;
    platform::LockHolder h(lock);
    formats.push_back(f);
  }
  bool Offers(CaptureSize size) REQUIRES(lock) {
    for (const dshow::VideoInfoHeader& f : formats) {
      if (f.bmiHeader.biWidth == size.width && f.bmiHeader.biHeight == size.height) return true;
    }
    return false;
  }
  CaptureSize Current() EXCLUDES(lock) {
    platform::LockHolder h(lock);
    return current;
  }
  std::vector<CaptureSize> SizeRequests() EXCLUDES(lock) {
    platform::LockHolder h(lock);
    return size_requests;
  }
  int Opens() EXCLUDES(lock) {
    platform::LockHolder h(lock);
    return opens;
  }
  int Destroyed() EXCLUDES(lock) {
    platform::LockHolder h(lock);
    return destroyed;
  }
  bool IsOpen() EXCLUDES(lock) {
    platform::LockHolder h(lock);
    return open;
  }

  // Hands one frame of the current size to the frame callback, as the camera's streaming thread
  // would; false when no callback was given.
  bool DeliverFrame() EXCLUDES(lock) {
    filters::FrameCallback cb;
    dshow::BitmapInfoHeader header;
    {
      platform::LockHolder h(lock);
      cb = callback;
      header.biSize = 40;
      header.biWidth = current.width;
      header.biHeight = current.height;
      header.biPlanes = 1;
      header.biBitCount = 24;
    }
    if (!cb) return false;
    std::vector<std::uint8_t> pixels(
        static_cast<std::size_t>(header.biWidth) * 3 * static_cast<std::size_t>(header.biHeight),
        fill.load());
    filters::FrameData data{pixels.data(), static_cast<std::uint32_t>(pixels.size()),
                            static_cast<std::uint32_t>(pixels.size())};
    cb(header, nullptr, header, data, dshow::ReferenceTime{0});
    return true;
  }
};

class FakeCamera final : public CameraDeviceApi {
 public:
  explicit FakeCamera(std::shared_ptr<FakeCameraState> state) : s_(std::move(state)) {}
  ~FakeCamera() override {
    platform::LockHolder h(s_->lock);
    ++s_->destroyed;
    s_->callback = nullptr;
  }

  void SetFrameCallback(filters::FrameCallback callback) override {
    platform::LockHolder h(s_->lock);
    s_->callback = std::move(callback);
  }
  bool OpenCamera(const device::DeviceRecord& /*record*/, WindowHandle notify_window,
                  std::uint16_t width, std::uint16_t height) override {
    platform::LockHolder h(s_->lock);
    ++s_->opens;
    s_->notify_window = notify_window;
    s_->opened_with = {width, height};
    if (!s_->open_succeeds) return false;
    const CaptureSize asked{width, height};
    s_->current =
        s_->Offers(asked) || s_->formats.empty()
            ? asked
            : CaptureSize{s_->formats[0].bmiHeader.biWidth, s_->formats[0].bmiHeader.biHeight};
    s_->open = true;
    return true;
  }
  void CloseCamera() override {
    platform::LockHolder h(s_->lock);
    if (s_->open) ++s_->closes;
    s_->open = false;
  }
  bool SetImageSize(std::int32_t width, std::int32_t height) override {
    std::shared_ptr<platform::Event> gate;
    {
      platform::LockHolder h(s_->lock);
      gate = s_->set_size_gate;
    }
    ++s_->set_size_entered;
    if (gate) platform::WaitOne(*gate, platform::kInfinite);
    platform::LockHolder h(s_->lock);
    s_->size_requests.push_back({width, height});
    const CaptureSize asked{width, height};
    if (s_->Offers(asked) &&
        std::find(s_->refused.begin(), s_->refused.end(), asked) == s_->refused.end()) {
      s_->current = asked;
    }
    return true;
  }
  std::optional<std::int32_t> FindFormatIndex(std::int32_t width, std::int32_t height) override {
    platform::LockHolder h(s_->lock);
    for (std::size_t i = 0; i < s_->formats.size(); ++i) {
      const dshow::BitmapInfoHeader& b = s_->formats[i].bmiHeader;
      if (b.biWidth == width && b.biHeight == height) return static_cast<std::int32_t>(i);
    }
    return std::nullopt;
  }
  std::optional<dshow::BitmapInfoHeader> CurrentFormat() const override {
    platform::LockHolder h(s_->lock);
    if (!s_->open || !s_->has_current_format) return std::nullopt;
    dshow::BitmapInfoHeader b;
    b.biSize = 40;
    b.biWidth = s_->current.width;
    b.biHeight = s_->current.height;
    b.biPlanes = 1;
    b.biBitCount = 24;
    b.biSizeImage =
        static_cast<std::uint32_t>(((s_->current.width * 24 + 31) & ~31) / 8 * s_->current.height);
    return b;
  }
  std::vector<dshow::VideoInfoHeader> Formats() const override {
    platform::LockHolder h(s_->lock);
    return s_->formats;
  }
  dshow::ReferenceTime GetRunStartTime() const override { return 0; }
  std::int32_t Family11Mode() const override { return 1; }
  bool SetPropertyByType(const device::DeviceRecord* /*record*/, std::int32_t type,
                         std::int32_t value) override {
    platform::LockHolder h(s_->lock);
    if (type >= 1000) return false;
    s_->last_set = std::pair{type, value};
    return true;
  }
  bool GetPropertyByType(const device::DeviceRecord* /*record*/, std::int32_t type,
                         std::int32_t* value) override {
    platform::LockHolder h(s_->lock);
    if (type >= 1000) return false;
    s_->last_get_type = type;
    *value = s_->property_value;
    return true;
  }
  std::int32_t ShowPropertyPages(WindowHandle /*owner*/) override {
    std::shared_ptr<platform::Event> gate;
    {
      platform::LockHolder h(s_->lock);
      gate = s_->dialog_gate;
    }
    ++s_->dialogs;
    if (gate) platform::WaitOne(*gate, platform::kInfinite);
    return 1;
  }
  std::int32_t PassKsProperty(const std::uint8_t* /*in*/, std::uint32_t in_size,
                              std::uint8_t* /*out*/, std::uint32_t /*out_size*/) override {
    return in_size > 0 ? 1 : -1;
  }

 private:
  std::shared_ptr<FakeCameraState> s_;
};

inline CameraDeviceFactory FakeCameraFactory(std::shared_ptr<FakeCameraState> state) {
  return
      [state]() -> std::unique_ptr<CameraDeviceApi> { return std::make_unique<FakeCamera>(state); };
}

class AutoAdvance {
 public:
  explicit AutoAdvance(platform::ManualClock& clock, std::uint32_t step_ms = 10)
      : clock_(clock), thread_([this, step_ms] {
          while (!stop_.load()) {
            if (clock_.SleeperCount() > 0) {
              clock_.Advance(step_ms);
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          }
        }) {}
  ~AutoAdvance() {
    stop_.store(true);
    thread_.join();
  }
  AutoAdvance(const AutoAdvance&) = delete;
  AutoAdvance& operator=(const AutoAdvance&) = delete;

 private:
  platform::ManualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vidane::runtime::testing
