#include "media/recorded_file_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "avi/reader.h"
#include "platform/log.h"

namespace vidane::media {

std::int32_t CheckRecordedFile(const std::string& path) {
  auto reader = avi::AviReader::Open(path);
  if (reader.ok()) return 0;
  const int code = reader.error().code;
  // Not an AVI file, or one whose headers end early: the file is lost. Anything else (missing,
  // no permission) says nothing about the file's content.
  if (code != EINVAL && code != EIO) return 0;
  if (std::remove(path.c_str()) != 0) {
    VIDANE_LOG_ERROR("recording", "remove unreadable recording %s: %s", path.c_str(),
                     std::strerror(errno));
    return 0;
  }
  VIDANE_LOG_WARNING("recording", "recording %s could not be read back and was removed: %s",
                     path.c_str(), reader.error().message.c_str());
  return 1;
}

}  // namespace vidane::media
