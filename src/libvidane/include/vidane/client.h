// libvidane: the client library of the Vidane video server.
//
//   auto client = vidane::libvidane::Client::Connect();        // starts the server if needed
//   client.value()->ctrl()->SendCommand(...);                   // the IVidaneCtrl object
//   auto window = client.value()->CreateWindow();               // marked live, visible
//   // register window->handle() with the server (command 11), then:
//   auto message = window->WaitMessage(1555, std::chrono::seconds(1));
//   window->SetSurface(320, 240);                               // the server may draw into it
//   if (window->WaitPicture(std::chrono::seconds(1))) Show(*window->Surface());
//
// A Client owns one VidaneCtrl object in the server and the connection to it. Its windows are
// windows of the server's window table that live in this process: the server posts to them and
// the messages wait here, in arrival order, until taken. They stop existing when closed, when the
// Client is released, or when the connection ends.
//
// A window may have a surface: a client area of a given size whose pixels the server draws and
// this process maps read-only. The server tells the window of each new picture and of areas it
// erased to the background; those notices are kept apart from the messages WaitMessage takes.
// A window without a surface is not on any screen, and the server does not draw it.
//
// Motion detection: once the object has a camera and a preview window (command 10), property 19
// (command 5, value 1) switches detection on and the preview window gets message 1533: wParam 2
// at the switch, 1 once while the detector settles (2000 ms after the camera opened, its size
// changed or detection was switched on), 2 at the first measured frame, then wParam 0 with lParam
// = the percentage (0 to 100) of 8 x 8 image blocks that changed, for every analysed frame.
// Property 20 is the sensitivity (default 166). It sets the step of the detector's quantiser:
// step = 3154 / sensitivity, rounded to the nearest whole number and kept within 1 to 255, so 166
// gives 19 and a higher sensitivity a smaller step (finer changes count); 0 and negative values
// mean "not chosen" and give 19 as well.
//
// Threads: every method of Client, ClientWindow and SurfaceView may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vidane/protocol.h"
#include "vidane/result.h"
#include "vidane/vidane_ctrl.h"

namespace vidane::libvidane {

using protocol::kLiveWindowMarker;
using protocol::kPlugMessage;

struct ConnectOptions {
  // False: connect to a running server only, never start one.
  bool spawn = true;
  // Empty: the default runtime directory.
  std::string runtime_dir;
  // How long a started server has to answer.
  std::chrono::milliseconds start_timeout{10000};
};

struct WindowMessage {
  std::uint32_t window = 0;
  std::uint32_t id = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// Which messages a wait takes; unset fields match everything.
struct MessageFilter {
  std::optional<std::uint32_t> id;
  std::optional<std::uint32_t> window;
};

// A rectangle of a client area: left and top inside it, right and bottom one past it.
struct SurfaceRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const SurfaceRect&, const SurfaceRect&) = default;
};

// A read-only look at a window's surface: `height` rows, top row first, `stride` bytes apart, 4
// bytes a pixel (blue, green, red, unused). The pixels stay readable as long as the view lives,
// even after the window changed or lost its surface; the server may be drawing while they are
// read, so a picture can be seen half-drawn.
class SurfaceView {
 public:
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t stride() const { return stride_; }
  const std::uint8_t* data() const { return data_; }
  // The pixel at (x, y) as 0x00RRGGBB; x and y must be inside.
  std::uint32_t Pixel(std::int32_t x, std::int32_t y) const;

 private:
  friend class ClientWindow;
  SurfaceView(std::shared_ptr<const void> keep, const std::uint8_t* data, std::int32_t width,
              std::int32_t height, std::int32_t stride)
      : keep_(std::move(keep)), data_(data), width_(width), height_(height), stride_(stride) {}

  std::shared_ptr<const void> keep_;  // the mapping
  const std::uint8_t* data_;
  std::int32_t width_, height_, stride_;
};

class Client;

class ClientWindow {
 public:
  ~ClientWindow();  // closes the window
  ClientWindow(const ClientWindow&) = delete;
  ClientWindow& operator=(const ClientWindow&) = delete;

  // The window's handle in the server (never 0).
  std::uint32_t handle() const { return handle_; }
  Status SetUserData(std::intptr_t value);
  Status SetVisible(bool visible);
  // Removes the window from the server; later calls fail. Idempotent.
  Status Close();
  // Takes the oldest message for this window (with this id, when given), waiting up to `timeout`.
  std::optional<WindowMessage> WaitMessage(std::optional<std::uint32_t> id,
                                           std::chrono::milliseconds timeout);

  // Gives the window a surface of width x height pixels (each 1..4096), all black, in place of
  // the one it had; 0 x 0 takes its surface away. A connection's surfaces together have a size
  // limit (E_OUTOFMEMORY beyond it).
  Status SetSurface(std::int32_t width, std::int32_t height);
  // The current surface; nothing when the window has none.
  std::optional<SurfaceView> Surface() const;
  // True as soon as a picture was presented since the last call (or since SetSurface); false
  // when none came within `timeout` or the window has no surface.
  bool WaitPicture(std::chrono::milliseconds timeout);
  // The area last invalidated with background erase (the areas of erases that came together are
  // merged); nothing before the first.
  std::optional<SurfaceRect> LastErased() const;

 private:
  friend class Client;
  struct Shared;
  ClientWindow(std::shared_ptr<Shared> shared, std::uint32_t handle);

  const std::shared_ptr<Shared> shared_;
  const std::uint32_t handle_;
  std::atomic<bool> closed_{false};  // Close may race the other calls
};

class Client {
 public:
  // Creates a VidaneCtrl object in the server (starting the server unless options.spawn is
  // false). The error's code is the HRESULT; its message says what went wrong.
  static Result<std::unique_ptr<Client>> Connect(const ConnectOptions& options = {});
  ~Client();  // releases the object; the server then forgets this client's windows
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The object; null after Release. The reference stays the Client's.
  IVidaneCtrl* ctrl() const;

  // A new window with `user_data` and visibility.
  Result<std::unique_ptr<ClientWindow>> CreateWindow(std::intptr_t user_data = kLiveWindowMarker,
                                                     bool visible = true);

  // Takes the oldest message that matches, waiting up to `timeout`.
  std::optional<WindowMessage> WaitMessage(const MessageFilter& filter,
                                           std::chrono::milliseconds timeout);

  // Posts kPlugMessage (wparam, lparam) to the server's plug window.
  Status PostPlugMessage(std::uint64_t wparam, std::int64_t lparam);

  // Releases the object and ends the connection; the windows stop existing.
  void Release();

 private:
  explicit Client(std::shared_ptr<ClientWindow::Shared> shared);
  const std::shared_ptr<ClientWindow::Shared> shared_;
};

}  // namespace vidane::libvidane
