// The client's persisted preferences: LoadSettings, SaveSettings and ShareSettings.
#include <cstring>

#include "clients/camera_client.h"

namespace vidane::clients {

using core::Process;
using core::ServerLockGuard;

bool CameraClient::LoadSettings(std::string_view path, std::int32_t flags) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  // Without the lock nothing is read and last_error_ keeps its old value, so a false result need
  // not come with a fresh error code.
  if (!guard.owned()) return false;
  return LoadSettingsLocked(path, flags);
}

bool CameraClient::SaveSettings(std::string_view path, std::int32_t flags) {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (!guard.owned()) return false;
  return SaveSettingsLocked(path, flags);
}

void CameraClient::ShareSettings() {
  ServerLockGuard guard(Process().server_lock);
  guard.Acquire();
  if (guard.owned()) ShareSettingsLocked();
}

bool CameraClient::LoadSettingsLocked(std::string_view path, std::int32_t flags) {
  RegistryKey key(services_.registry);
  // Tested first, so kSettingsSizesOnly wins when both flags are given. This branch does not reset
  // motion detection and sets both sizes without asking whether a camera supports them.
  if (flags & kSettingsSizesOnly) {
    // Sizes only, no camera needed: a key that does not open reads as the defaults.
    key.Open(path);
    set_video_size(key.ReadVideoSize());
    set_still_size(key.ReadStillSize());
    return true;
  }
  // Having no camera fails without an error code, unlike a key that does not open.
  if (!device_) return false;
  if (!key.Open(path)) {
    last_error_ = error::kSettingsKey;
    return false;
  }
  CameraBackend& cameras = *services_.cameras;
  cameras.ResetMotion(*device_);
  if (flags & kSettingsPreferences) {
    // A camera that does not accept the property gives 0 here, whatever the key holds; the key's
    // default of 1 serves only cameras that accept it.
    smart_mode_ =
        cameras.AcceptsProperty(*device_, protocol::property::kSmartMode) ? key.ReadSmartMode() : 0;
    // Sizes the camera cannot deliver are left as they are; they are applied when next used.
    const ImageSize video = key.ReadVideoSize();
    if (cameras.IsSizeSupported(*device_, video.width, video.height)) set_video_size(video);
    const ImageSize still = key.ReadStillSize();
    if (cameras.IsStillSizeSupported(*device_, still.width, still.height)) set_still_size(still);
    shutter_sound_ = key.ReadShutterSound();
    audio_format_ = key.ReadAudioFormat();
    motion_sensitivity_ = key.ReadMotionSensitivity();
  }
  return true;
}

bool CameraClient::SaveSettingsLocked(std::string_view path, std::int32_t flags) {
  if (!device_) return false;
  RegistryKey key(services_.registry);
  if (!key.Open(path)) {
    last_error_ = error::kSettingsKey;
    return false;
  }
  // Without this flag the key is still opened, and so created when missing, but nothing is written
  // and the result is true.
  if (flags & kSettingsPreferences) {
    // Write failures are not reported.
    if (services_.cameras->AcceptsProperty(*device_, protocol::property::kSmartMode))
      key.WriteSmartMode(smart_mode_);
    key.WriteVideoSize(video_size());
    key.WriteStillSize(still_size());
    key.WriteColorDepth(video_format_.header.biBitCount);
    key.WriteShutterSound(shutter_sound_);
    key.WriteAudioFormat(audio_format_);
    key.WriteMotionSensitivity(motion_sensitivity_);
  }
  return true;
}

void CameraClient::ShareSettingsLocked() {
  if (settings_key_.empty()) return;
  for (std::int32_t i = 0; i < core::Process().client_table.Count(); ++i) {
    CameraClient* other = core::Process().client_table.Get(i);
    if (!other || other == this || other->application_name_ != application_name_) continue;
    other->settings_key_ = settings_key_;
    // Must be read before the new size is set: the comparison at the end of the loop decides
    // whether the other client's window is told.
    const ImageSize old_size = other->video_size();
    other->set_video_size(video_size());
    if (other->device_ && services_.cameras) {
      // Follows set_video_size because ResizePreview takes the new size from the client and the
      // old one from the preview entry.
      services_.cameras->ResizePreview(*other);
    }
    other->shutter_sound_ = shutter_sound_;
    other->audio_format_ = audio_format_;
    other->video_format_.header.biBitCount = video_format_.header.biBitCount;
    other->smart_mode_ = smart_mode_;
    other->property17_ = property17_;
    other->property18_ = property18_;
    other->motion_sensitivity_ = motion_sensitivity_;
    other->capture_request_.mode = capture_request_.mode;
    other->capture_request_.frame_interval_ms = capture_request_.frame_interval_ms;
    other->capture_request_.compress = capture_request_.compress;
    other->capture_request_.record_audio = capture_request_.record_audio;
    // An empty path leaves the other client's path alone; otherwise the whole array is copied,
    // including whatever follows the text.
    if (capture_request_.file_path[0] != '\0') {
      std::memcpy(other->capture_request_.file_path, capture_request_.file_path,
                  sizeof capture_request_.file_path);
    }
    // A client without a camera fails here and holds the shared values in memory only; the result
    // is ignored.
    other->SaveSettingsLocked(other->settings_key_, kSettingsPreferences);
    if (other->video_size() != old_size && services_.windows) {
      runtime::PostToClientWindow(*services_.windows, other->notify_window_,
                                  runtime::targeted::kSharedSizeChanged);
    }
  }
}

}  // namespace vidane::clients
