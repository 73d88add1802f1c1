/*
 * Carries out a session's requests on one client connection and keeps what the session made:
 * windows by handle, shared memory blocks by name. Window requests look up their handle first and
 * answer ENOENT for one that is not in the map. Pictures and block contents are handed out as
 * copies, so callers hold no reference to mapped memory. Release drops the windows and then the
 * connection, and the destructor goes through it as well.
 */
#include "vidanectl/client_backend.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace vidane::vidanectl {

ClientBackend::ClientBackend(std::unique_ptr<libvidane::Client> client)
    : client_(std::move(client)) {}

// Also runs after an explicit Release, so the client's Release can be called twice.
ClientBackend::~ClientBackend() { Release(); }

// The control pointer is fetched anew for each call, and a null one is answered with
// RPC_E_DISCONNECTED before anything is sent.
com::HRESULT ClientBackend::Call(bool query, std::int32_t command, std::int32_t sub,
                                 const std::uint8_t* param, std::int32_t param_size,
                                 std::uint8_t* param2, std::int32_t param2_size) {
  IVidaneCtrl* ctrl = client_->ctrl();
  if (!ctrl) return com::RPC_E_DISCONNECTED;
  return query ? ctrl->Query(command, sub, 0, param, param_size, param2, param2_size)
               : ctrl->SendCommand(command, sub, 0, param, param_size, param2, param2_size);
}

Result<std::uint32_t> ClientBackend::CreateWindow(std::optional<std::int32_t> marker,
                                                  std::optional<bool> visible) {
  auto window =
      client_->CreateWindow(marker.value_or(libvidane::kLiveWindowMarker), visible.value_or(true));
  if (!window) return window.error();
  // The handle must be read before the next line moves the window into the map.
  const std::uint32_t handle = window.value()->handle();
  windows_[handle] = std::move(window.value());
  return handle;
}

// The pointer is borrowed from the map: it is valid until CloseWindow erases the entry or Release
// clears them all.
Result<libvidane::ClientWindow*> ClientBackend::Window(std::uint32_t window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return Error{ENOENT, "no window " + std::to_string(window) + " here"};
  return it->second.get();
}

// The marker goes first, and if it fails the visibility is not touched. If the visibility fails,
// the new marker stays. With neither given, the call only checks that the window exists.
Status ClientBackend::SetWindow(std::uint32_t window, std::optional<std::int32_t> marker,
                                std::optional<bool> visible) {
  auto w = Window(window);
  if (!w) return w.error();
  if (marker) {
    if (Status s = (*w)->SetUserData(*marker); !s.ok()) return s;
  }
  if (visible) return (*w)->SetVisible(*visible);
  return Status::Ok();
}

Status ClientBackend::SetSurface(std::uint32_t window, std::int32_t width, std::int32_t height) {
  auto w = Window(window);
  if (!w) return w.error();
  return (*w)->SetSurface(width, height);
}

Result<SurfaceImage> ClientBackend::ReadSurface(std::uint32_t window) {
  auto w = Window(window);
  if (!w) return w.error();
  std::optional<libvidane::SurfaceView> view = (*w)->Surface();
  if (!view) return Error{ENOENT, "window " + std::to_string(window) + " has no surface"};
  SurfaceImage image{view->width(), view->height(), view->stride(), {}};
  // Copies whole rows including any padding: a stride of 16 and a height of 3 give 48 bytes. Both
  // factors are widened first, so the product is not cut to 32 bits.
  image.pixels.assign(view->data(), view->data() + static_cast<std::size_t>(view->stride()) *
                                                       static_cast<std::size_t>(view->height()));
  return image;
}

Result<bool> ClientBackend::WaitPicture(std::uint32_t window, std::uint32_t timeout_ms) {
  auto w = Window(window);
  if (!w) return w.error();
  // Checked before the wait, so a window without a surface gives an error at once and does not use
  // up the timeout.
  if (!(*w)->Surface())
    return Error{ENOENT, "window " + std::to_string(window) + " has no surface"};
  return (*w)->WaitPicture(std::chrono::milliseconds(timeout_ms));
}

Status ClientBackend::CloseWindow(std::uint32_t window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return Error{ENOENT, "no window " + std::to_string(window) + " here"};
  // The status is taken before the erase destroys the window. The entry goes even when Close
  // fails, so a second close of that handle answers ENOENT.
  Status s = it->second->Close();
  windows_.erase(it);
  return s;
}

std::optional<WindowMessage> ClientBackend::WaitMessage(std::optional<std::uint32_t> code,
                                                        std::optional<std::uint32_t> window,
                                                        std::uint32_t timeout_ms) {
  auto m = client_->WaitMessage({code, window}, std::chrono::milliseconds(timeout_ms));
  if (!m) return std::nullopt;
  // Both parameters are narrowed to 32 bits, wparam as unsigned and lparam as signed.
  return WindowMessage{m->window, m->id, static_cast<std::uint32_t>(m->wparam),
                       static_cast<std::int32_t>(m->lparam)};
}

Status ClientBackend::PlugPost(std::uint32_t wparam, std::int32_t lparam) {
  return client_->PostPlugMessage(wparam, lparam);
}

Status ClientBackend::CreateMapping(const std::string& name, std::size_t size) {
  // A repeated name is refused before any block is created, so the existing one and its contents
  // stay as they are.
  if (mappings_.count(name)) return Error{EEXIST, "this session already made block " + name};
  auto block = platform::SharedMemory::Create(name, size);
  if (!block) return block.error();
  // The map keeps the block object for later reads by ReadMapping.
  mappings_.emplace(name, std::move(block.value()));
  return Status::Ok();
}

// Finds only blocks made through CreateMapping on this object. The view lasts just for the copy,
// so the returned bytes do not follow later writes to the block.
Result<std::vector<std::uint8_t>> ClientBackend::ReadMapping(const std::string& name) {
  auto it = mappings_.find(name);
  if (it == mappings_.end()) return Error{ENOENT, "this session made no block " + name};
  auto view = it->second.MapAll();
  if (!view) return view.error();
  return std::vector<std::uint8_t>(view->data(), view->data() + view->size());
}

// The windows came from the client, so they are destroyed before it is released. The blocks in
// mappings_ are not cleared here and last until the object is destroyed.
void ClientBackend::Release() {
  // The windows go with the object: the server forgets them when the connection ends.
  windows_.clear();
  client_->Release();
}

}  // namespace vidane::vidanectl
