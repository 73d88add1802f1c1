// A CameraDevice opened on a fake camera, for the camera tests: the resolver hands out a new
// filter of the fake camera for the record's name, frames are counted as the callback sees them,
// a window of the test thread receives the device layer's messages, and the process clock is a
// manual one whose pauses cost no real time (StopGraph's 300 ms pass at once).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "device/camera_device.h"
#include "device/fake_camera.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/message_queue.h"
#include "platform/window.h"

namespace vidane::device::testing {

inline constexpr char kFakeCameraName[] = "Fake Camera";

inline DeviceRecord CameraRecord(std::int32_t family, const char* name = kFakeCameraName) {
  DeviceRecord r;
  r.family = family;
  std::strncpy(r.friendly_name, name, sizeof r.friendly_name - 1);
  return r;
}

// Counts the frames the callback sees and keeps the last frame header.
class FrameCounter {
 public:
  filters::FrameCallback Callback() {
    return [this](const dshow::BitmapInfoHeader&, dshow::IMediaSample*,
                  const dshow::BitmapInfoHeader& frame_header, const filters::FrameData& data,
                  const dshow::ReferenceTime&) {
      platform::LockHolder h(lock_);
      ++count_;
      header_ = frame_header;
      size_ = data.size;
      cv_.notify_all();
    };
  }
  // Waits (in real time, up to 5 s) until `more` frames beyond those seen so far arrive.
  bool WaitForMore(int more) EXCLUDES(lock_) {
    platform::LockHolder h(lock_);
    const std::int64_t want = count_ + more;
    return platform::WaitUntil(cv_, lock_,
                               std::chrono::steady_clock::now() + std::chrono::seconds(5),
                               [&]() REQUIRES(lock_) { return count_ >= want; });
  }
  dshow::BitmapInfoHeader LastHeader() EXCLUDES(lock_) {
    platform::LockHolder h(lock_);
    return header_;
  }
  std::uint32_t LastSize() EXCLUDES(lock_) {
    platform::LockHolder h(lock_);
    return size_;
  }

 private:
  platform::Lock lock_;
  std::condition_variable cv_;
  std::int64_t count_ GUARDED_BY(lock_) = 0;
  dshow::BitmapInfoHeader header_ GUARDED_BY(lock_);
  std::uint32_t size_ GUARDED_BY(lock_) = 0;
};

class CameraRig : public ::testing::Test {
 protected:
  CameraRig() : clock_(1'000'000, platform::ManualClock::PauseMode::kAdvance), scoped_(clock_) {
    (void)platform::RegisterWindowClass("camera_test_window", [](const platform::Message& m) {
      return platform::DefaultWindowProc(m);
    });
    window_ = platform::CreateWindow("camera_test_window", "").value();
  }
  ~CameraRig() override {
    device_.reset();
    (void)platform::DestroyWindow(window_);
  }

  // The camera the resolver hands out from now on.
  std::shared_ptr<FakeCameraState> UseCamera(FakeCameraConfig config) {
    camera_ = std::make_shared<FakeCameraState>(std::move(config));
    return camera_;
  }

  CameraDevice& Device() {
    if (!device_) {
      device_ = std::make_unique<CameraDevice>(
          [this](const DeviceRecord& requested) -> std::optional<ResolvedCamera> {
            if (!camera_ || std::strcmp(requested.friendly_name, kFakeCameraName) != 0) {
              return std::nullopt;
            }
            ResolvedCamera resolved{requested, CreateFakeCamera(camera_)};
            resolved.record.filter_reference = kFilterKept;
            return resolved;
          });
      device_->SetFrameCallback(frames_.Callback());
    }
    return *device_;
  }

  bool Open(std::int32_t family = 0, std::uint16_t width = 320, std::uint16_t height = 240) {
    return Device().OpenCamera(CameraRecord(family), window_, width, height);
  }

  // The next message posted to the test window within `ms` milliseconds of real time.
  std::optional<platform::Message> NextMessage(int ms = 2000) {
    platform::Message m;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::PeekMessage(&m)) return m;
      platform::WaitForMessage(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::uint32_t Now() { return clock_.TickCount(); }

  platform::ManualClock clock_;
  platform::ScopedProcessClock scoped_;
  platform::WindowHandle window_ = platform::kNoWindow;
  std::shared_ptr<FakeCameraState> camera_;
  FrameCounter frames_;
  std::unique_ptr<CameraDevice> device_;
};

// Formats most tests use: three RGB24 sizes at 30 frames a second.
inline FakeCameraConfig ThreeSizeCamera() {
  FakeCameraConfig c;
  c.caps = {VideoInfo(160, 120, 24, 0, 333333), VideoInfo(320, 240, 24, 0, 333333),
            VideoInfo(640, 480, 24, 0, 333333)};
  c.initial = VideoInfo(640, 480, 24, 0, 333333);
  return c;
}

}  // namespace vidane::device::testing
