// The message loop of a modal dialog: the thread that shows the dialog runs its own messages
// until the dialog's window is gone, or the window that owns the dialog is (destroying an owner
// ends what it owns). Closing either window (kMsgClose posted to it, handled by a procedure that
// destroys it) therefore ends the dialog.
// Threads: on the thread that owns the dialog's window and its owner.
#pragma once

#include "platform/message.h"

namespace vidane::platform {

// Returns when `dialog` is no longer a window, when `owner` (if not kNoWindow) is no longer one,
// or when the thread is told to quit (the quit message is posted again for the outer loop).
void RunModalLoop(WindowHandle dialog, WindowHandle owner);

}  // namespace vidane::platform
