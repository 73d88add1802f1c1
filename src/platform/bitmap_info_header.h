// The 40-byte bitmap information header inside the server: the client library's own type
// (vidane/bitmap_header.h), so that formats pass between the media layers and the clients unchanged.
#pragma once

#include "vidane/bitmap_header.h"

namespace vidane::platform {

using BitmapInfoHeader = ::vidane::protocol::BitmapHeader;

}  // namespace vidane::platform
