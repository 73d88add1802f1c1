// The session backend over the client library: one VidaneCtrl object and this process's client
// windows. Threads: as SessionBackend (one session thread; messages arrive on the library's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shared_memory.h"
#include "vidane/client.h"
#include "vidanectl/session.h"

namespace vidane::vidanectl {

class ClientBackend final : public SessionBackend {
 public:
  // Takes sole ownership of the connection, which then lives as long as the backend does.
  explicit ClientBackend(std::unique_ptr<libvidane::Client> client);
  ~ClientBackend() override;

  com::HRESULT Call(bool query, std::int32_t command, std::int32_t sub, const std::uint8_t* param,
                    std::int32_t param_size, std::uint8_t* param2,
                    std::int32_t param2_size) override;
  Result<std::uint32_t> CreateWindow(std::optional<std::int32_t> marker,
                                     std::optional<bool> visible) override;
  Status SetWindow(std::uint32_t window, std::optional<std::int32_t> marker,
                   std::optional<bool> visible) override;
  Status CloseWindow(std::uint32_t window) override;
  // An empty `code` stands for the `any` of a session's wait line and an empty `window` for a line
  // without window=; an empty result is its timeout.
  std::optional<WindowMessage> WaitMessage(std::optional<std::uint32_t> code,
                                           std::optional<std::uint32_t> window,
                                           std::uint32_t timeout_ms) override;
  Status PlugPost(std::uint32_t wparam, std::int32_t lparam) override;
  Status SetSurface(std::uint32_t window, std::int32_t width, std::int32_t height) override;
  Result<SurfaceImage> ReadSurface(std::uint32_t window) override;
  Result<bool> WaitPicture(std::uint32_t window, std::uint32_t timeout_ms) override;
  Status CreateMapping(const std::string& name, std::size_t size) override;
  Result<std::vector<std::uint8_t>> ReadMapping(const std::string& name) override;
  void Release() override;

 private:
  // The window `window` of this session, or ENOENT.
  Result<libvidane::ClientWindow*> Window(std::uint32_t window);

  // Declared first so that it is destroyed last: members go in reverse order, so windows still
  // held in windows_ are destroyed while the client exists.
  std::unique_ptr<libvidane::Client> client_;
  // Each window sits behind a pointer of its own, so its address stays the same while other
  // entries come and go, and a pointer to it is good until its own entry is erased.
  std::map<std::uint32_t, std::unique_ptr<libvidane::ClientWindow>> windows_;
  // One block per name, held by value: erasing an entry destroys its SharedMemory object.
  std::map<std::string, platform::SharedMemory> mappings_;
};

}  // namespace vidane::vidanectl
