#include "vidanectl/camera_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "vidanectl/notification_names.h"
#include "vidanectl/session.h"

namespace vidane::vidanectl {

namespace {

// Layouts of the blocks used here.
constexpr std::size_t kDeviceRecordSize = 544;
constexpr std::size_t kRecordName = 8, kRecordNameField = 256, kRecordFamily = 264,
                      kRecordState = 268, kRecordProductId = 276;
constexpr std::size_t kVideoFormatRecordSize = 64;
constexpr std::size_t kStillBlockSize = 776, kStillPath = 4, kStillPathField = 256;

std::int32_t ReadI32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// The client's last error code (query 99), in words.
std::string LastError(ipc::IVidaneCtrl& ctrl) {
  std::uint8_t out[4] = {};
  if (ctrl.Query(99, 0, 0, nullptr, 0, out, sizeof out) != com::S_OK) return "no error code";
  const std::int32_t code = ReadI32(out);
  if (code == 0) return "the server gave no reason";
  return "error " + std::to_string(code) + ": " + std::string(ErrorText(code));
}

const char* StateText(std::int32_t state) {
  switch (state) {
    case 0:
      return "available";
    case 1:
      return "removed";
    case 4:
      return "suspended";
    default:
      return "state?";
  }
}

}  // namespace

void WriteI32(std::uint8_t* p, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Error StepFailed(ipc::IVidaneCtrl& ctrl, const std::string& step) {
  return Error{EIO, step + " failed (" + LastError(ctrl) + ")"};
}

Status OpenCamera(ipc::IVidaneCtrl& ctrl, std::optional<std::int32_t> camera) {
  std::uint8_t record[kDeviceRecordSize] = {};
  com::HRESULT opened;
  if (camera) {
    if (ctrl.Query(14, *camera, 0, nullptr, 0, record, sizeof record) != com::S_OK) {
      return Error{ENOENT, "no camera at index " + std::to_string(*camera)};
    }
    opened = ctrl.SendCommand(3, 0, 0, record, sizeof record, nullptr, 0);
  } else {
    opened = ctrl.SendCommand(3, 0, 0, nullptr, 0, nullptr, 0);
  }
  if (opened != com::S_OK) return StepFailed(ctrl, "opening the camera");
  return Status::Ok();
}

Result<std::vector<CameraEntry>> ListCameras(ipc::IVidaneCtrl& ctrl) {
  std::uint8_t count_block[4] = {};
  if (ctrl.Query(13, 0, 0, nullptr, 0, count_block, sizeof count_block) != com::S_OK) {
    return Error{EIO, "the camera count (query 13) failed"};
  }
  const std::int32_t count = ReadI32(count_block);
  std::vector<CameraEntry> cameras;
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint8_t record[kDeviceRecordSize] = {};
    // The list may shrink while it is read: stop at the first index that is gone.
    if (ctrl.Query(14, i, 0, nullptr, 0, record, sizeof record) != com::S_OK) break;
    CameraEntry entry;
    entry.index = i;
    const auto* name = reinterpret_cast<const char*>(record + kRecordName);
    entry.name.assign(name, strnlen(name, kRecordNameField));
    entry.family = ReadI32(record + kRecordFamily);
    entry.state = ReadI32(record + kRecordState);
    entry.product_id = static_cast<std::uint32_t>(ReadI32(record + kRecordProductId));
    cameras.push_back(std::move(entry));
  }
  return cameras;
}

std::string FormatCameraList(const std::vector<CameraEntry>& cameras) {
  if (cameras.empty()) return "no cameras\n";
  std::ostringstream out;
  for (const CameraEntry& c : cameras) {
    char pid[16];
    std::snprintf(pid, sizeof pid, "0x%04X", c.product_id);
    out << c.index << "  " << c.name << "  family=" << c.family << "  pid=" << pid << "  "
        << StateText(c.state) << "\n";
  }
  return out.str();
}

std::optional<std::pair<std::int32_t, std::int32_t>> ParseSize(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  const auto w = ParseNumber(std::string_view(text).substr(0, x));
  const auto h = ParseNumber(std::string_view(text).substr(x + 1));
  if (!w || !h || *w < 1 || *h < 1 || *w > 8192 || *h > 8192) return std::nullopt;
  return std::make_pair(static_cast<std::int32_t>(*w), static_cast<std::int32_t>(*h));
}

Status TakeStill(ipc::IVidaneCtrl& ctrl, const StillRequest& request) {
  std::error_code ec;
  const std::string path = std::filesystem::absolute(request.file, ec).string();
  if (ec) return Error{EINVAL, "cannot resolve " + request.file + ": " + ec.message()};
  if (path.size() >= kStillPathField) {
    return Error{ENAMETOOLONG, "the path is longer than " + std::to_string(kStillPathField - 1) +
                                   " bytes: " + path};
  }

  if (Status opened = OpenCamera(ctrl, request.camera); !opened.ok()) return opened;

  Status result = Status::Ok();
  if (request.width && request.height) {
    std::uint8_t format[kVideoFormatRecordSize] = {};
    WriteI32(format, kVideoFormatRecordSize);
    WriteI32(format + 16, 40);
    WriteI32(format + 20, *request.width);
    WriteI32(format + 24, *request.height);
    format[28] = 1;   // planes
    format[30] = 24;  // bits per pixel
    if (ctrl.SendCommand(26, 1, 0, format, sizeof format, nullptr, 0) != com::S_OK) {
      result = StepFailed(ctrl, "setting the size " + std::to_string(*request.width) + "x" +
                                    std::to_string(*request.height));
    }
  }
  if (result.ok()) {
    std::uint8_t still[kStillBlockSize] = {};
    std::memcpy(still + kStillPath, path.data(), path.size());
    if (ctrl.SendCommand(12, 0, 0, still, sizeof still, nullptr, 0) != com::S_OK) {
      result = StepFailed(ctrl, "taking the still into " + path);
    }
  }
  ctrl.SendCommand(4, 0, 0, nullptr, 0, nullptr, 0);
  return result;
}

}  // namespace vidane::vidanectl
