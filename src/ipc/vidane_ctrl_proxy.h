// The client-side stand-in for a VidaneCtrl object in the server: IVidaneCtrl calls become
// frames on its own connection. Blocks are checked here before anything is sent, `plParam2` is
// filled from the reply (read straight into it from the socket), and the object in the server is released when the proxy's last
// reference goes (or, if the client dies first, when the connection closes). Calls of several
// threads may be in flight at once.
#pragma once

#include <memory>

#include "com/object.h"
#include "ipc/client_channel.h"
#include "ipc/client_connection.h"
#include "ipc/vidane_ctrl.h"
#include "ipc/wire_format.h"

namespace vidane::ipc {

class VidaneCtrlProxy final : public IVidaneCtrl, public IClientChannel, public com::ObjectBase {
 public:
  // `object_id` names the object in the server on `connection`, which the proxy owns.
  VidaneCtrlProxy(std::unique_ptr<ClientConnection> connection, std::uint32_t object_id);

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const com::IID& iid, void** out) override;

  com::HRESULT SendCommand(std::int32_t lCommand, std::int32_t lSubCommand, std::int32_t lFlags,
                           const std::uint8_t* plParam, std::int32_t lParamSize,
                           std::uint8_t* plParam2, std::int32_t lParamSize2) override;
  com::HRESULT Query(std::int32_t lCommand, std::int32_t lSubCommand, std::int32_t lFlags,
                     const std::uint8_t* plParam, std::int32_t lParamSize, std::uint8_t* plParam2,
                     std::int32_t lParamSize2) override;

  com::HRESULT RegisterWindow(std::span<const std::uint8_t> record,
                              std::vector<std::uint8_t>* reply = nullptr,
                              platform::UniqueFd* descriptor = nullptr) override;
  void SetWindowPostHandler(
      std::function<void(std::span<const std::uint8_t> record)> handler) override;

 private:
  ~VidaneCtrlProxy() override;
  com::HRESULT Invoke(const CallArgs& args, std::uint8_t* param2);

  const std::unique_ptr<ClientConnection> connection_;
  const std::uint32_t object_id_;
};

}  // namespace vidane::ipc
