/*
 * Pumps the calling thread's messages for a modal dialog, checking both windows again before each
 * wait.
 */
#include "platform/modal_loop.h"

#include "platform/message_queue.h"
#include "platform/window.h"

namespace vidane::platform {

namespace {

// With kNoWindow as owner, only the dialog's own window counts.
bool Alive(WindowHandle dialog, WindowHandle owner) {
  return IsWindow(dialog) && (owner == kNoWindow || IsWindow(owner));
}

}  // namespace

void RunModalLoop(WindowHandle dialog, WindowHandle owner) {
  Message message;
  while (Alive(dialog, owner)) {
    if (!GetMessage(&message)) {
      PostQuitMessage(static_cast<int>(message.wparam));
      return;
    }
    DispatchMessage(message);
  }
}

}  // namespace vidane::platform
