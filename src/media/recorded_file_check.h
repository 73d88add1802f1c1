// The check a finished or abandoned recording file gets: a file our AVI reader cannot read is of
// no use to anybody and is deleted.
//
// Plain function: any thread may call it.
#pragma once

#include <cstdint>
#include <string>

namespace vidane::media {

// 1 when the file at `path` was found unreadable (not an AVI file, or cut short inside its
// headers) and deleted; 0 when it reads, or cannot be looked at (missing, no permission), and
// is left as it is.
std::int32_t CheckRecordedFile(const std::string& path);

}  // namespace vidane::media
