// Test support for the device-change and power window: client windows that record what is posted
// to them and let a test wait for it, and a camera layer whose open cameras are plain tokens.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "clients/camera_backend.h"
#include "clients/client_records.h"
#include "device/device_record.h"
#include "platform/lock.h"
#include "runtime/notify_clients.h"
#include "runtime/video_device_hooks.h"

namespace vidane::runtime::testing {

// Fakes for the client windows and the camera layer, which tests share with the code under test.
// WaitingWindows keeps a table of open handles and a queue of posted messages: Post appends and
// wakes a test blocked in WaitFor, and TakePosted empties the queue. FakeCameras hands out tokens
// as VideoDevice pointers, answers questions about them from maps the test fills, and logs closes,
// detaches and deletions in call order. Each class guards its state with a lock of its own, so
// calls may come from other threads than the test's.
struct Posted {
  WindowHandle window;
  std::uint32_t message;
  std::uintptr_t wparam;
  std::intptr_t lparam;
  friend bool operator==(const Posted&, const Posted&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of Posted
// to show readable values in a failed comparison.
inline std::ostream& operator<<(std::ostream& os, const Posted& p) {
  return os << "{window " << p.window << ", " << p.message << ", " << p.wparam << ", " << p.lparam
            << "}";
}

class WaitingWindows final : public ClientWindows {
 public:
  // Opening a handle again only replaces its user data; messages already queued for it stay.
  void Open(WindowHandle w, std::intptr_t user_data = kLiveWindowMarker) {
    platform::LockHolder h(mu_);
    user_data_[w] = user_data;
  }
  void Close(WindowHandle w) {
    platform::LockHolder h(mu_);
    // Only the handle goes: messages posted before the close can still be taken.
    user_data_.erase(w);
  }
  std::vector<Posted> TakePosted() {
    platform::LockHolder h(mu_);
    // Taking and emptying under one lock puts a concurrent post either in this batch or in the
    // next, never in neither.
    return std::exchange(posted_, {});
  }
  // Waits (in real time, at most 10 s) until `message` was posted, then takes what was posted up
  // to and including it; later posts stay. Empty when it never came.
  std::vector<Posted> WaitFor(std::uint32_t message) {
    platform::LockHolder h(mu_);
    // Searches afresh on each call, because a push_back during the wait can reallocate the queue
    // and invalidate an earlier iterator.
    auto first = [&]() REQUIRES(mu_) {
      return std::find_if(posted_.begin(), posted_.end(),
                          [&](const Posted& p) { return p.message == message; });
    };
    // The condition looks at the queue and not at the wake-up, so a message posted before the call
    // ends the wait at once and an unrelated post does not.
    if (!platform::WaitUntil(posted_cv_, mu_,
                             std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             [&]() REQUIRES(mu_) { return first() != posted_.end(); })) {
      // ADD_FAILURE does not leave the test, so a caller must be ready for the empty result before
      // it indexes into it.
      ADD_FAILURE() << "message " << message << " was not posted";
      return {};
    }
    // The match is still there because the lock is held. With A, B, C queued and B awaited, A and
    // B are taken and C stays for the next call.
    auto end = first() + 1;
    std::vector<Posted> taken(posted_.begin(), end);
    posted_.erase(posted_.begin(), end);
    return taken;
  }

  bool IsWindow(WindowHandle w) const override {
    platform::LockHolder h(mu_);
    return user_data_.count(w) != 0;
  }
  // 0 means either an unknown handle or one opened with user data 0; IsWindow tells them apart.
  std::intptr_t UserData(WindowHandle w) const override {
    platform::LockHolder h(mu_);
    auto it = user_data_.find(w);
    return it == user_data_.end() ? 0 : it->second;
  }
  bool IsVisible(WindowHandle w) const override { return IsWindow(w); }
  bool Post(WindowHandle w, std::uint32_t message, std::uintptr_t wparam,
            std::intptr_t lparam) override {
    platform::LockHolder h(mu_);
    // A post to a closed window fails and leaves no trace in the queue.
    if (!user_data_.count(w)) return false;
    posted_.push_back({w, message, wparam, lparam});
    posted_cv_.notify_all();
    return true;
  }

 private:
  // Mutable because the const queries lock it too.
  mutable platform::Lock mu_;
  std::condition_variable posted_cv_;
  std::map<WindowHandle, std::intptr_t> user_data_ GUARDED_BY(mu_);
  std::vector<Posted> posted_ GUARDED_BY(mu_);
};

// The camera layer of the tests: a VideoDevice is a token that the test puts into
// VideoDeviceList and gives to clients; its record, recording state and window are set here.
class FakeCameras final : public clients::CameraBackend, public VideoDeviceHooks {
 public:
  // A fresh token; never dereferenced.
  VideoDevice* NewDevice() {
    // The token is owned here until the fake is destroyed, so no two devices of one test share an
    // address. Growth of the vector moves the owning pointers, not the tokens.
    platform::LockHolder h(mu_);
    tokens_.push_back(std::make_unique<Token>());
    return reinterpret_cast<VideoDevice*>(tokens_.back().get());
  }
  void SetRecord(VideoDevice* device, device::DeviceRecord* record) {
    platform::LockHolder h(mu_);
    // Only the pointer is kept, so the record must outlive its use through Record.
    records_[device] = record;
  }
  void SetRecording(VideoDevice* device, WindowHandle window) {
    platform::LockHolder h(mu_);
    // IsRecording looks for the key alone, so a device given window 0 counts as recording while
    // RecordingWindow returns 0 for it.
    recording_[device] = window;
  }
  // Returns a copy and clears nothing, unlike TakePosted: a second call shows the earlier closes
  // again.
  std::vector<clients::CameraClient*> Closed() {
    platform::LockHolder h(mu_);
    return closed_;
  }
  std::vector<clients::CameraClient*> PreviewsDetached() {
    platform::LockHolder h(mu_);
    return detached_;
  }
  std::vector<VideoDevice*> Deleted() {
    platform::LockHolder h(mu_);
    return deleted_;
  }

  // VideoDeviceHooks.
  WindowHandle RecordingWindow(VideoDevice& device) override {
    platform::LockHolder h(mu_);
    auto it = recording_.find(&device);
    return it == recording_.end() ? 0 : it->second;
  }
  void StopAndDelete(VideoDevice* device) override {
    platform::LockHolder h(mu_);
    // The token is not freed, so the test can still compare the pointer afterwards.
    deleted_.push_back(device);
  }

  // CameraBackend: what the window and CloseDevice use.
  void CloseCamera(clients::CameraClient& client) override {
    platform::LockHolder h(mu_);
    closed_.push_back(&client);
  }
  device::DeviceRecord* Record(VideoDevice& device) override {
    platform::LockHolder h(mu_);
    auto it = records_.find(&device);
    return it == records_.end() ? nullptr : it->second;
  }
  // Writes the kind even when the answer is false, so the pointer must be valid in both cases.
  bool IsRecording(VideoDevice& device, std::int32_t* kind) override {
    platform::LockHolder h(mu_);
    *kind = 1;
    return recording_.count(&device) != 0;
  }
  bool DetachPreview(clients::CameraClient& client) override {
    platform::LockHolder h(mu_);
    // Logged on each call, so a client detached twice appears twice.
    detached_.push_back(&client);
    return true;
  }

  // The rest of the camera layer is not used here.
  bool OpenCamera(clients::CameraClient&, device::DeviceRecord&) override { return false; }
  // Holds for whatever device is passed, whether or not it came from NewDevice.
  bool IsOpen(VideoDevice&) override { return true; }
  bool HasCameraDevice(VideoDevice&) override { return true; }
  bool SetProperty(clients::CameraClient&, std::int32_t, std::int32_t) override { return false; }
  bool GetProperty(clients::CameraClient&, std::int32_t, std::int32_t*) override { return false; }
  bool AcceptsProperty(VideoDevice&, std::int32_t) override { return false; }
  bool SetVideoSize(clients::CameraClient&, std::int32_t, std::int32_t) override { return false; }
  bool SetCameraStillSize(VideoDevice&, std::int32_t, std::int32_t) override { return false; }
  bool IsSizeSupported(VideoDevice&, std::int32_t, std::int32_t) override { return false; }
  bool IsStillSizeSupported(VideoDevice&, std::int32_t, std::int32_t) override { return false; }
  bool CountSmallFormats(VideoDevice&, std::int32_t*) override { return false; }
  bool GetSmallFormat(VideoDevice&, std::int32_t, clients::VideoFormatRecord*) override {
    return false;
  }
  void ResetMotion(VideoDevice&) override {}
  bool AttachPreview(clients::CameraClient&, const clients::PreviewPlacement&) override {
    return false;
  }
  bool MovePreview(clients::CameraClient&, const clients::PreviewPlacement&) override {
    return false;
  }
  bool FindPreview(clients::CameraClient&, clients::PreviewPlacement*) override { return false; }
  void ResizePreview(clients::CameraClient&) override {}
  bool StartCapture(clients::CameraClient&) override { return false; }
  bool StopCapture(clients::CameraClient&) override { return false; }
  bool CaptureFrame(clients::CameraClient&) override { return false; }
  bool SnapshotToFile(clients::CameraClient&, const std::string&) override { return false; }
  bool SnapshotToMemory(clients::CameraClient&, std::uint8_t*, std::size_t) override {
    return false;
  }
  bool SnapshotStill(clients::CameraClient&, std::uint8_t*, std::size_t) override { return false; }
  bool SetKeepStreaming(clients::CameraClient&, bool) override { return true; }
  bool ShowPropertiesAsync(VideoDevice&) override { return false; }
  bool IsAudioMonitorOn(VideoDevice&) override { return false; }
  com::HRESULT SetAudioMonitor(VideoDevice&, bool) override { return com::E_NOTIMPL; }
  bool PassKsProperty(VideoDevice&, std::int32_t, const std::uint8_t*, std::int32_t, std::uint8_t*,
                      std::int32_t) override {
    return false;
  }

 private:
  // Only its address matters; the bytes are never read.
  struct alignas(16) Token {
    std::uint8_t bytes[16] = {};
  };
  platform::Lock mu_;
  std::vector<std::unique_ptr<Token>> tokens_ GUARDED_BY(mu_);
  std::map<VideoDevice*, device::DeviceRecord*> records_ GUARDED_BY(mu_);
  std::map<VideoDevice*, WindowHandle> recording_ GUARDED_BY(mu_);
  std::vector<clients::CameraClient*> closed_ GUARDED_BY(mu_);
  std::vector<clients::CameraClient*> detached_ GUARDED_BY(mu_);
  std::vector<VideoDevice*> deleted_ GUARDED_BY(mu_);
};

}  // namespace vidane::runtime::testing
