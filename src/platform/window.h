// Windows of this process: named classes with a procedure, windows created on a thread (which
// owns them and receives their posted messages in its queue), and the calls that find, post to,
// broadcast to and dispatch to windows. Every handle lives in the process's WindowTable, so the
// same calls also reach windows registered there from elsewhere.
//
// Any thread may call every function here, except DestroyWindow (owner thread only). A window's
// procedure runs on the thread that dispatches its message, normally its owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/message.h"
#include "platform/result.h"
#include "platform/thread_id.h"

namespace vidane::platform {

// Handles one message for a window; the result goes back to DispatchMessage's caller.
using WindowProcedure = std::function<std::intptr_t(const Message&)>;

// The handling of messages a procedure does not handle itself: kMsgClose destroys the window
// (when called on its owner thread); everything else is ignored. Returns 0.
std::intptr_t DefaultWindowProc(const Message& message);

// Registers a class for the whole process. Class names compare without regard to ASCII case.
// Fails when the name is empty, the procedure is empty or the class exists.
Status RegisterWindowClass(std::string_view name, WindowProcedure procedure);

// Removes a class; fails when it does not exist or a window of it still lives.
Status UnregisterWindowClass(std::string_view name);

enum class Visibility { kHidden, kVisible };

// Creates a window of a registered class, owned by the calling thread (whose queue is created if
// needed). `parent` kNoWindow makes a top-level window; otherwise it must name a living window.
Result<WindowHandle> CreateWindow(std::string_view class_name, std::string_view window_name,
                                  Visibility visibility = Visibility::kHidden,
                                  WindowHandle parent = kNoWindow);

// Destroys a window of the calling thread: its procedure gets kMsgDestroy, then its children are
// destroyed (their procedures get kMsgDestroy when they belong to this thread too), then the
// handle becomes invalid. Messages still queued for it are dropped at dispatch.
Status DestroyWindow(WindowHandle window);

// True while `window` names a living window.
bool IsWindow(WindowHandle window);

// The thread that owns `window`; 0 when it is not a window of this process.
ThreadId GetWindowThread(WindowHandle window);

// The window's user-data value; 0 when `window` is not a window.
std::intptr_t GetWindowUserData(WindowHandle window);
// False when `window` is not a window.
bool SetWindowUserData(WindowHandle window, std::intptr_t value);

// True when the window and all its parents are shown.
bool IsWindowVisible(WindowHandle window);
// Shows or hides the window itself; false when `window` is not a window.
bool SetWindowVisible(WindowHandle window, bool visible);

// Queues a message for the window's owner and returns without waiting. False when `window` is
// not a window (kNoWindow included) or can take no more messages.
bool PostMessage(WindowHandle window, std::uint32_t id, std::uintptr_t wparam = 0,
                 std::intptr_t lparam = 0);

// Runs the procedure of the message's window on the calling thread and returns its result; 0
// for thread messages (kNoWindow) and for windows that no longer exist. A message of a waiting
// broadcast counts as handled once this returns (or at once when its window is gone).
std::intptr_t DispatchMessage(const Message& message);

// The first living top-level window whose class and name match (ASCII case ignored); an empty
// argument matches any. kNoWindow when none matches.
WindowHandle FindWindow(std::string_view class_name, std::string_view window_name);

// Posts the message to every living top-level window; returns how many took it.
int BroadcastMessage(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

struct BroadcastWaitResult {
  int posted = 0;      // top-level windows that took the message
  int unfinished = 0;  // waited-for windows that had not handled it when the bound ran out
};

// Posts the message to every living top-level window as BroadcastMessage does, then waits until
// each window's owner thread has dispatched it, the window is gone (destroyed, or its thread
// ended), or `bound` has passed. Not waited for, only posted to: windows of the calling thread
// (their messages wait for the caller's own loop) and windows whose procedure runs outside this
// process (nothing reports their handling back). Messages already queued before it are handled
// first, as queues keep their order.
BroadcastWaitResult BroadcastMessageAndWait(std::uint32_t id, std::uintptr_t wparam,
                                            std::intptr_t lparam, std::chrono::milliseconds bound);

}  // namespace vidane::platform
