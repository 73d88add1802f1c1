/*
 * Lists cameras and takes stills through a Controller, turning protocol records into plain entries
 * and text. ListCameras copies what it needs out of the fixed-size record fields, and
 * FormatCameraList works on those copies alone. TakeStill validates the path, opens through
 * OpenCamera, and from then on runs through to the close.
 */
#include "vidanectl/camera_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "vidanectl/session.h"

namespace vidane::vidanectl {

namespace {

// An unknown value still yields a text, so one odd record does not spoil the listing.
const char* StateText(std::int32_t state) {
  switch (state) {
    case protocol::DeviceRecord::kStateAvailable:
      return "available";
    case protocol::DeviceRecord::kStateRemoved:
      return "removed";
    case protocol::DeviceRecord::kStateSuspended:
      return "suspended";
    default:
      return "state?";
  }
}

}  // namespace

// An index is first resolved to its record, and the camera is opened by that record. Without an
// index the choice is left to the controller.
Status OpenCamera(libvidane::Controller& controller, std::optional<std::int32_t> camera) {
  if (!camera) return controller.OpenCamera();
  auto record = controller.Camera(*camera);
  if (!record) return Error{ENOENT, "no camera at index " + std::to_string(*camera)};
  return controller.OpenCamera(record.value());
}

Result<std::vector<CameraEntry>> ListCameras(libvidane::Controller& controller) {
  auto records = controller.Cameras();
  if (!records) return records.error();
  std::vector<CameraEntry> cameras;
  std::int32_t index = 0;
  for (const protocol::DeviceRecord& record : records.value()) {
    CameraEntry entry;
    entry.index = index++;
    // The length is bounded by the field, because a name that fills it completely has no
    // terminating zero.
    entry.name.assign(record.friendly_name,
                      strnlen(record.friendly_name, sizeof record.friendly_name));
    entry.family = record.family;
    entry.state = record.state;
    entry.product_id = record.product_id;
    const std::string_view path(record.device_path,
                                strnlen(record.device_path, sizeof record.device_path));
    // Both conditions are needed: the flag says the path field is in use, the prefix that it is a
    // sysfs path.
    entry.driver = record.has_device_path && path.starts_with("/sys/") ? "v4l2" : "sim";
    cameras.push_back(std::move(entry));
  }
  return cameras;
}

std::string FormatCameraList(const std::vector<CameraEntry>& cameras) {
  if (cameras.empty()) return "no cameras\n";
  std::ostringstream out;
  for (const CameraEntry& c : cameras) {
    char pid[16];
    // Pads to at least four digits, so 0x2B prints as 0x002B. Even eight digits fit: 10 characters
    // and the terminator in 16 bytes.
    std::snprintf(pid, sizeof pid, "0x%04X", c.product_id);
    out << c.index << "  " << c.name << "  family=" << c.family << "  pid=" << pid << "  "
        << StateText(c.state) << "  driver=" << c.driver << "\n";
  }
  return out.str();
}

// Splits at the first lower-case x, so "640x480" gives 640 and 480, while "640X480" is refused.
// The range is checked before the casts, which therefore cannot lose anything.
std::optional<std::pair<std::int32_t, std::int32_t>> ParseSize(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  const auto w = ParseNumber(std::string_view(text).substr(0, x));
  const auto h = ParseNumber(std::string_view(text).substr(x + 1));
  if (!w || !h || *w < 1 || *h < 1 || *w > 8192 || *h > 8192) return std::nullopt;
  return std::make_pair(static_cast<std::int32_t>(*w), static_cast<std::int32_t>(*h));
}

Status TakeStill(libvidane::Controller& controller, const StillRequest& request) {
  // The path is checked before the camera is opened, so a bad one opens nothing.
  constexpr std::size_t kPathField = sizeof(protocol::StillBlock::path);
  std::error_code ec;
  const std::string path = std::filesystem::absolute(request.file, ec).string();
  if (ec) return Error{EINVAL, "cannot resolve " + request.file + ": " + ec.message()};
  // A path of exactly kPathField bytes is refused too, since the last byte is needed for the
  // terminating zero.
  if (path.size() >= kPathField) {
    return Error{ENAMETOOLONG,
                 "the path is longer than " + std::to_string(kPathField - 1) + " bytes: " + path};
  }

  // Nothing is open after a failure here, so this return needs no close.
  if (Status opened = OpenCamera(controller, request.camera); !opened.ok()) return opened;

  // Holds the first failure: if setting the size fails, the still is skipped but the camera is
  // closed all the same. The size is set only when both width and height are given.
  Status result = Status::Ok();
  if (request.width && request.height)
    result = controller.SetVideoSize(*request.width, *request.height);
  if (result.ok()) result = controller.SaveStill(path);
  (void)controller.CloseCamera();
  return result;
}

}  // namespace vidane::vidanectl
