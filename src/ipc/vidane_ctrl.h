// The one creatable class of the video server and its command interface, as the server and the
// transport name them. The definitions are the client library's (vidane/vidane_ctrl.h), so the
// server implements the very interface clients call.
#pragma once

#include "com/guid.h"
#include "com/hresult.h"
#include "com/unknown.h"
#include "vidane/vidane_ctrl.h"

namespace vidane::ipc {

using ::vidane::CLSID_VidaneCtrl;
using IVidaneCtrl = ::vidane::IVidaneCtrl;

}  // namespace vidane::ipc
