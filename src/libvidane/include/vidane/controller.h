// Typed calls over one VidaneCtrl object: what an application does with a camera, without
// assembling parameter blocks.
//
//   auto client = vidane::libvidane::Client::Connect();
//   vidane::libvidane::Controller camera(*client.value()->ctrl());
//   auto cameras = camera.Cameras();                 // the server's camera list
//   camera.OpenCamera(cameras.value().at(0));
//   camera.SetVideoSize(640, 480);
//   camera.SaveStill("still.bmp");                  // a 24-bit BMP file
//   camera.CloseCamera();
//
// Each call is one command or query of vidane/protocol.h (or two, where the server answers a
// command with a fixed result and the outcome has to be read back). When the server refuses, the
// call reads the client's error code (query::kLastError, which clears it) and fails with
// Error::code = that code (one of protocol::error; 0 when the server gave none) and a message that
// names the step and the reason. When the call itself cannot be made (the server has gone),
// Error::code is the HRESULT, a negative value.
//
// Threads: any thread, as the object allows; a Controller holds no state besides the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vidane/protocol.h"
#include "vidane/result.h"
#include "vidane/vidane_ctrl.h"

namespace vidane::libvidane {

// Where a preview is drawn: a client window's handle and the destination in its client area
// (right and bottom one past the last pixel).
struct PreviewPlace {
  std::uint32_t window = 0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool visible = true;
};

class Controller {
 public:
  // `ctrl` must outlive the Controller (Client::ctrl() lives until the Client is released).
  explicit Controller(IVidaneCtrl& ctrl) : ctrl_(ctrl) {}

  IVidaneCtrl& ctrl() const { return ctrl_; }

  // Names the application (its executable file name) and, when not empty, the registry key path
  // of its preferences.
  Status Identify(std::string_view application, std::string_view settings_key = {});

  // The cameras the server knows, in list order (removed ones included, with their state).
  Result<std::vector<protocol::DeviceRecord>> Cameras();
  Result<protocol::DeviceRecord> Camera(std::int32_t index);

  // Opens the first camera, or the one given (a record from Cameras()).
  Status OpenCamera();
  Status OpenCamera(const protocol::DeviceRecord& camera);
  // Closes this client's camera; a client without one gets error::kNoCamera.
  Status CloseCamera();

  // Broadcast notifications (protocol::notify) go to the windows registered here.
  Status RegisterNotifyWindow(std::uint32_t window);
  Status UnregisterNotifyWindow(std::uint32_t window);

  // The camera's picture drawn into a client window, at this client's video size.
  Status AttachPreview(const PreviewPlace& place);
  Status MovePreview(const PreviewPlace& place);
  Status DetachPreview();

  // The size of this client's video and of its still-pin pictures.
  Status SetVideoSize(std::int32_t width, std::int32_t height);
  Result<protocol::VideoFormatRecord> VideoFormat();
  Status SetStillSize(std::int32_t width, std::int32_t height);

  // A camera property (protocol::property, or a number the camera's driver answers).
  Status SetProperty(std::int32_t property, std::int32_t value);
  Result<std::int32_t> Property(std::int32_t property);
  // Motion levels go to this client's preview window as targeted::kMotion.
  Status SetMotionDetection(bool on);
  Status SetMotionSensitivity(std::int32_t sensitivity);

  // A still at this client's video size: into a BMP file (a relative path is taken from the
  // current directory), into `image` (at least protocol::BmpImageSize bytes), or into a new buffer.
  Status SaveStill(const std::string& path);
  Status TakeStill(std::span<std::uint8_t> image);
  Result<std::vector<std::uint8_t>> TakeStill();
  // The sound played with each still; an empty path plays none.
  Status SetShutterSound(const std::string& path);

  // Video captures: `request` says the file, mode and rates (a relative path is taken from the
  // current directory). A capture_mode::kFrameByFrame capture takes one frame per CaptureFrame.
  Status StartCapture(const protocol::CaptureRequest& request);
  // The compressor of frame-by-frame captures that ask for compression: its four-character code,
  // quality (-1: its default) and key-frame interval. The server answers the command with a fixed
  // result, so the stored settings are read back and compared.
  Status SetCompression(const protocol::CompressionRecord& compression);
  Result<protocol::CompressionRecord> Compression();
  Status StopCapture();
  Status CaptureFrame();
  // The sound format of recordings that take sound (PCM).
  Status SetAudioFormat(std::int32_t channels, std::int32_t samples_per_second,
                        std::int32_t bits_per_sample);
  Result<protocol::CaptureStatus> CaptureState();

  // The client's error code, which the server then clears.
  Result<std::int32_t> LastError();

 private:
  HRESULT Send(std::int32_t command, std::int32_t sub, const void* param, std::size_t size,
               std::uint8_t* param2 = nullptr, std::size_t size2 = 0);
  HRESULT Ask(std::int32_t query, std::int32_t sub, void* param2, std::size_t size2,
              const void* param = nullptr, std::size_t size = 0);
  // The Status of a command: ok on S_OK, else the failure of `step`.
  Status Check(HRESULT hr, std::string_view step);
  Error Failure(HRESULT hr, std::string_view step);

  IVidaneCtrl& ctrl_;
};

}  // namespace vidane::libvidane
