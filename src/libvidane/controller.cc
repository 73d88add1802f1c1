/*
 * Turns typed calls into numbered commands and queries on one IVidaneCtrl object, packing
 * arguments into fixed blocks and unpacking the answers. Commands leave through Send and queries
 * through Ask; most results then pass through Check or Failure, which make an Error of anything
 * but S_OK. After a refusal that is not a failed HRESULT, Failure makes a second round trip to
 * fetch the error code, so it has to follow the refused call directly. Where a command's own
 * answer says nothing about the outcome, the method asks the server again and judges by that.
 */
#include "vidane/controller.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vidane::libvidane {

namespace p = protocol;

namespace {

// Copies `text` into a fixed field; false when it does not fit with its terminator.
template <std::size_t N>
bool PutString(char (&field)[N], std::string_view text) {
  // The test is >= so that one byte remains for the terminator: a char[8] takes seven characters,
  // and eight are refused before anything is written.
  if (text.size() >= N) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// `field` is the whole array size, terminator included, hence the minus one in the text. The code
// is a local errno value: callers return this error before anything is sent.
Error TooLong(std::string_view what, std::size_t field) {
  return Error{ENAMETOOLONG,
               std::string(what) + " is longer than " + std::to_string(field - 1) + " bytes"};
}

// A path as the server needs it: absolute, since the server does not share our directory.
Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  // The overload with `ec` reports failure there instead of throwing a filesystem_error. The file
  // need not exist yet, which matters because stills and captures name files still to be written.
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) return Error{EINVAL, "cannot resolve " + path + ": " + ec.message()};
  return absolute;
}

}  // namespace

// `param` is the block the server reads, `param2` an optional buffer for data coming back; only
// the still into a buffer uses it. Sizes are narrowed to 32 bits, so a buffer must stay below 2
// GiB.
HRESULT Controller::Send(std::int32_t command, std::int32_t sub, const void* param,
                         std::size_t size, std::uint8_t* param2, std::size_t size2) {
  return ctrl_.SendCommand(command, sub, 0, static_cast<const std::uint8_t*>(param),
                           static_cast<std::int32_t>(size), param2,
                           static_cast<std::int32_t>(size2));
}

// The argument order differs from Send: the buffer for the answer comes first, because each query
// here needs one and none passes an input block.
HRESULT Controller::Ask(std::int32_t query, std::int32_t sub, void* param2, std::size_t size2,
                        const void* param, std::size_t size) {
  return ctrl_.Query(query, sub, 0, static_cast<const std::uint8_t*>(param),
                     static_cast<std::int32_t>(size), static_cast<std::uint8_t*>(param2),
                     static_cast<std::int32_t>(size2));
}

Error Controller::Failure(HRESULT hr, std::string_view step) {
  // With a failed HRESULT there is no point in asking for the error code over the same connection,
  // so the HRESULT itself becomes Error::code.
  if (Failed(hr)) {
    return Error{hr, std::string(step) + " failed: the server cannot be reached"};
  }
  Result<std::int32_t> code = LastError();
  std::string reason;
  // Stays 0 unless the server names a reason, so callers can tell "refused without a code" from a
  // real one. A code of 5 while opening gives Error{5, "opening the camera failed (error 5:
  // ...)"}.
  std::int32_t value = 0;
  if (!code) {
    reason = "no error code";
  } else if (code.value() == p::error::kNone) {
    reason = "the server gave no reason";
  } else {
    value = code.value();
    reason = "error " + std::to_string(value) + ": " + std::string(p::ErrorText(value));
  }
  return Error{value, std::string(step) + " failed (" + reason + ")"};
}

Status Controller::Check(HRESULT hr, std::string_view step) {
  // Compared with S_OK rather than tested with Failed, because S_FALSE is a success code by
  // HRESULT rules but means a refusal here.
  if (hr == S_OK) return Status::Ok();
  return Failure(hr, step);
}

Result<std::int32_t> Controller::LastError() {
  std::int32_t code = 0;
  const HRESULT hr = Ask(p::query::kLastError, 0, &code, sizeof code);
  // Must not go through Failure, which calls this method and would recurse. An answer such as
  // S_FALSE is reported as 0, so that it cannot be mistaken for one of the server's error codes.
  if (hr != S_OK) return Error{Failed(hr) ? hr : 0, "reading the error code failed"};
  return code;
}

Status Controller::Identify(std::string_view application, std::string_view settings_key) {
  p::IdentifyBlock block;
  if (!PutString(block.application, application)) {
    return TooLong("the application name", sizeof block.application);
  }
  // An empty key passes and is sent as a lone terminator. Both fields are checked before the
  // single Send, so a name that is too long changes nothing in the server.
  if (!PutString(block.settings_key, settings_key)) {
    return TooLong("the settings key", sizeof block.settings_key);
  }
  return Check(Send(p::command::kIdentify, 0, &block, sizeof block), "identifying the application");
}

Result<p::DeviceRecord> Controller::Camera(std::int32_t index) {
  p::DeviceRecord record;
  const HRESULT hr = Ask(p::query::kCamera, index, &record, sizeof record);
  if (hr != S_OK) return Failure(hr, "reading camera " + std::to_string(index));
  return record;
}

Result<std::vector<p::DeviceRecord>> Controller::Cameras() {
  std::int32_t count = 0;
  const HRESULT hr = Ask(p::query::kCameraCount, 0, &count, sizeof count);
  if (hr != S_OK) return Failure(hr, "the camera count");
  std::vector<p::DeviceRecord> cameras;
  // The count is only an upper bound. If it says 3 and index 2 is refused, the two records already
  // read are returned as a success; a count of 0 gives an empty list.
  for (std::int32_t i = 0; i < count; ++i) {
    p::DeviceRecord record;
    // The list may shrink while it is read: stop at the first index that is gone.
    if (Ask(p::query::kCamera, i, &record, sizeof record) != S_OK) break;
    cameras.push_back(record);
  }
  return cameras;
}

Status Controller::OpenCamera() {
  // A null block of size 0 is what sets this apart from the overload below, which sends the same
  // command with a record.
  return Check(Send(p::command::kOpenCamera, 0, nullptr, 0), "opening the camera");
}

Status Controller::OpenCamera(const p::DeviceRecord& camera) {
  return Check(Send(p::command::kOpenCamera, 0, &camera, sizeof camera), "opening the camera");
}

Status Controller::CloseCamera() {
  const HRESULT hr = Send(p::command::kCloseCamera, 0, nullptr, 0);
  if (Failed(hr)) return Failure(hr, "closing the camera");
  // The server always answers S_OK; the error code tells whether a camera was open.
  Result<std::int32_t> code = LastError();
  if (code && code.value() != p::error::kNone) {
    return Error{code.value(), "closing the camera failed (error " + std::to_string(code.value()) +
                                   ": " + std::string(p::ErrorText(code.value())) + ")"};
  }
  return Status::Ok();
}

Status Controller::RegisterNotifyWindow(std::uint32_t window) {
  // The cast keeps the handle's bits: 0x80000001 travels as a negative number and converts back to
  // the same handle.
  const p::ValueBlock block{static_cast<std::int32_t>(window)};
  return Check(Send(p::command::kNotifyWindow, p::notify_window::kRegister, &block, sizeof block),
               "registering the notification window");
}

Status Controller::UnregisterNotifyWindow(std::uint32_t window) {
  const p::ValueBlock block{static_cast<std::int32_t>(window)};
  return Check(Send(p::command::kNotifyWindow, p::notify_window::kUnregister, &block, sizeof block),
               "unregistering the notification window");
}

namespace {

p::WindowBlock ToWindowBlock(const PreviewPlace& place) {
  p::WindowBlock block;
  block.window = place.window;
  block.left = place.left;
  block.top = place.top;
  block.right = place.right;
  block.bottom = place.bottom;
  block.visible = place.visible ? 1 : 0;
  return block;
}

}  // namespace

Status Controller::AttachPreview(const PreviewPlace& place) {
  const p::WindowBlock block = ToWindowBlock(place);
  const HRESULT hr = Send(p::command::kPreview, p::preview::kAttach, &block, sizeof block);
  if (Failed(hr)) return Failure(hr, "attaching the preview");
  // The command answers S_FALSE whatever happened: whether the window is attached is read back.
  p::WindowBlock attached;
  const HRESULT read = Ask(p::query::kPreview, 0, &attached, sizeof attached);
  if (read != S_OK || attached.window != place.window) {
    // S_FALSE stands for "answered, but another window is attached", which leads Failure to read
    // the error code. A query that failed passes on its own HRESULT instead.
    return Failure(read == S_OK ? S_FALSE : read, "attaching the preview");
  }
  return Status::Ok();
}

Status Controller::MovePreview(const PreviewPlace& place) {
  const p::WindowBlock block = ToWindowBlock(place);
  return Check(Send(p::command::kPreview, p::preview::kMove, &block, sizeof block),
               "moving the preview");
}

Status Controller::DetachPreview() {
  return Check(Send(p::command::kPreview, p::preview::kDetach, nullptr, 0),
               "detaching the preview");
}

Status Controller::SetVideoSize(std::int32_t width, std::int32_t height) {
  p::VideoFormatRecord format;
  format.header.biWidth = width;
  format.header.biHeight = height;
  format.header.biBitCount = 24;
  // Bytes of one row times the number of rows. The depth of 24 appears here and in biBitCount, and
  // the two must change together.
  format.header.biSizeImage = p::ImageStride(width, 24) * static_cast<std::uint32_t>(height);
  return Check(Send(p::command::kVideoFormat, p::video_format::kSet, &format, sizeof format),
               "setting the size " + std::to_string(width) + "x" + std::to_string(height));
}

Result<p::VideoFormatRecord> Controller::VideoFormat() {
  p::VideoFormatRecord format;
  const HRESULT hr = Ask(p::query::kVideoFormat, p::video_format::kGet, &format, sizeof format);
  if (hr != S_OK) return Failure(hr, "reading the video format");
  return format;
}

Status Controller::SetStillSize(std::int32_t width, std::int32_t height) {
  p::StillSizeBlock block;
  block.width = width;
  block.height = height;
  return Check(Send(p::command::kStillSize, p::still_size::kSet, &block, sizeof block),
               "setting the still size " + std::to_string(width) + "x" + std::to_string(height));
}

Status Controller::SetProperty(std::int32_t property, std::int32_t value) {
  // The property number travels as the sub code and only the value is in the block; Property below
  // uses the same numbering for reading.
  const p::ValueBlock block{value};
  return Check(Send(p::command::kSetProperty, property, &block, sizeof block),
               "setting property " + std::to_string(property));
}

Result<std::int32_t> Controller::Property(std::int32_t property) {
  std::int32_t value = 0;
  const HRESULT hr = Ask(p::query::kProperty, property, &value, sizeof value);
  if (hr != S_OK) return Failure(hr, "reading property " + std::to_string(property));
  return value;
}

Status Controller::SetMotionDetection(bool on) {
  return SetProperty(p::property::kMotionDetection, on ? 1 : 0);
}

Status Controller::SetMotionSensitivity(std::int32_t sensitivity) {
  return SetProperty(p::property::kMotionSensitivity, sensitivity);
}

Status Controller::SaveStill(const std::string& path) {
  Result<std::string> absolute = AbsolutePath(path);
  if (!absolute) return absolute.error();
  p::StillBlock block;
  // The limit applies to the resolved path, so a short relative name can be refused when the
  // current directory is deep.
  if (!PutString(block.path, absolute.value())) {
    return TooLong("the path " + absolute.value(), sizeof block.path);
  }
  return Check(Send(p::command::kStill, p::still::kToFile, &block, sizeof block),
               "taking the still into " + absolute.value());
}

Status Controller::TakeStill(std::span<std::uint8_t> image) {
  // The block names no file; the picture comes back through `param2`, straight into the caller's
  // memory, which must stay valid for the whole call.
  const p::StillBlock block;
  return Check(Send(p::command::kStill, p::still::kToBuffer, &block, sizeof block, image.data(),
                    image.size()),
               "taking the still");
}

Result<std::vector<std::uint8_t>> Controller::TakeStill() {
  Result<p::VideoFormatRecord> format = VideoFormat();
  if (!format) return format.error();
  // The buffer is measured from the format just read, so the video size must not change before the
  // still is taken. Passing the vector on selects the span overload, not this method again.
  std::vector<std::uint8_t> image(
      p::BmpImageSize(format.value().header.biWidth, format.value().header.biHeight));
  if (Status s = TakeStill(image); !s.ok()) return s.error();
  return image;
}

Status Controller::SetShutterSound(const std::string& path) {
  p::StillBlock block;
  // Sent as given, without AbsolutePath: an empty path has to arrive empty, since that is what
  // turns the sound off.
  if (!PutString(block.path, path)) return TooLong("the sound path", sizeof block.path);
  return Check(Send(p::command::kStill, p::still::kShutterSound, &block, sizeof block),
               "setting the shutter sound");
}

Status Controller::StartCapture(const p::CaptureRequest& request) {
  // The caller's request is const, so the resolved path goes into a copy. Its file_path must be
  // zero-terminated, as it is read as a C string.
  p::CaptureRequest sent = request;
  Result<std::string> absolute = AbsolutePath(request.file_path);
  if (!absolute) return absolute.error();
  if (!PutString(sent.file_path, absolute.value())) {
    return TooLong("the path " + absolute.value(), sizeof sent.file_path);
  }
  return Check(Send(p::command::kCapture, p::capture::kStart, &sent, sizeof sent),
               "starting the capture into " + absolute.value());
}

Status Controller::SetAudioFormat(std::int32_t channels, std::int32_t samples_per_second,
                                  std::int32_t bits_per_sample) {
  p::AudioFormatBlock block;
  block.channels = channels;
  block.samples_per_second = samples_per_second;
  block.bits_per_sample = bits_per_sample;
  return Check(Send(p::command::kCapture, p::capture::kAudioFormat, &block, sizeof block),
               "setting the audio format");
}

Status Controller::SetCompression(const p::CompressionRecord& compression) {
  p::CompressionRecord sent = compression;
  // Overwrites whatever size the caller filled in, so the record always states the length that is
  // really sent.
  sent.size = sizeof sent;
  // Always S_FALSE, even when stored: the read-back tells.
  (void)Send(p::command::kCapture, p::capture::kCompression, &sent, sizeof sent);
  Result<p::CompressionRecord> stored = Compression();
  if (!stored) return stored.error();
  // Only these three fields decide. Asking for quality 80 and reading back 75 is an error with
  // code 0, as the server itself reported none.
  if (stored.value().fourcc != sent.fourcc || stored.value().quality != sent.quality ||
      stored.value().key_frame_interval != sent.key_frame_interval) {
    return Error{0, "setting the compression: the server kept other settings"};
  }
  return Status::Ok();
}

Result<p::CompressionRecord> Controller::Compression() {
  p::CompressionRecord record;
  // The same sub code stores the settings under the capture command and reads them under the
  // capture query.
  const HRESULT hr = Ask(p::query::kCapture, p::capture::kCompression, &record, sizeof record);
  if (hr != S_OK) return Failure(hr, "reading the compression settings");
  return record;
}

Status Controller::StopCapture() {
  return Check(Send(p::command::kCapture, p::capture::kStop, nullptr, 0), "stopping the capture");
}

Status Controller::CaptureFrame() {
  return Check(Send(p::command::kCapture, p::capture::kFrame, nullptr, 0), "capturing a frame");
}

Result<p::CaptureStatus> Controller::CaptureState() {
  p::CaptureStatus status;
  const HRESULT hr = Ask(p::query::kCapture, p::capture::kStatus, &status, sizeof status);
  if (hr != S_OK) return Failure(hr, "reading the capture state");
  return status;
}

}  // namespace vidane::libvidane
