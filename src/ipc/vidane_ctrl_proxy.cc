/*
 * Turns each interface call into one request frame and waits for the reply that carries the same
 * request id. SendCommand and Query differ only in the method they name and in SendCommand's path
 * rewriting; both then go through Invoke, which checks the blocks, exchanges the frames and fills
 * the caller's output block. RegisterWindow makes its own exchange, as its reply can bring a
 * record and a descriptor. A failed exchange or an undecodable reply is reported as
 * RPC_E_DISCONNECTED, whereas other results are the status the server sent.
 */
#include "ipc/vidane_ctrl_proxy.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "ipc/client_paths.h"

namespace vidane::ipc {

VidaneCtrlProxy::VidaneCtrlProxy(std::unique_ptr<ClientConnection> connection,
                                 std::uint32_t object_id)
    : connection_(std::move(connection)), object_id_(object_id) {}

VidaneCtrlProxy::~VidaneCtrlProxy() {
  // Released here and now, so that the server has let go of the object when the client's last
  // Release returns; closing the connection would release it as well.
  std::uint32_t id = connection_->NewRequestId();
  (void)connection_->Exchange(id, EncodeRelease(id, object_id_), FrameType::kReleaseReply);
  connection_->Close();
}

com::HRESULT VidaneCtrlProxy::NonDelegatingQueryInterface(const com::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  // The cast selects the base subobject that belongs to the interface asked for. The class has
  // several bases, so a plain `this` stored in a void pointer could point at the wrong one.
  if (iid == IVidaneCtrl::kIid) return GetInterface(static_cast<IVidaneCtrl*>(this), out);
  if (iid == IClientChannel::kIid) return GetInterface(static_cast<IClientChannel*>(this), out);
  return ObjectBase::NonDelegatingQueryInterface(iid, out);
}

com::HRESULT VidaneCtrlProxy::SendCommand(std::int32_t lCommand, std::int32_t lSubCommand,
                                          std::int32_t lFlags, const std::uint8_t* plParam,
                                          std::int32_t lParamSize, std::uint8_t* plParam2,
                                          std::int32_t lParamSize2) {
  // A relative file path is relative to this process's working directory, known only here.
  std::optional<std::vector<std::uint8_t>> absolute;
  // The block is checked before its bytes are looked at. A bad one skips the rewriting and goes on
  // unchanged to Invoke, which refuses it with E_INVALIDARG.
  if (plParam && lParamSize > 0 && com::Succeeded(CheckBlock(plParam, lParamSize))) {
    std::error_code ec;
    const std::string directory = std::filesystem::current_path(ec).string();
    // When the working directory cannot be determined, the command goes out with the path as the
    // caller wrote it.
    if (!ec) {
      absolute = WithAbsoluteFilePath(
          lCommand, lSubCommand, {plParam, static_cast<std::size_t>(lParamSize)}, directory);
    }
  }
  // `absolute` lives until Invoke has returned, so its data stays valid while the frame is
  // encoded; the caller's own block is not modified.
  return Invoke({object_id_, Method::kSendCommand, lCommand, lSubCommand, lFlags,
                 absolute ? absolute->data() : plParam, lParamSize, plParam2, lParamSize2},
                plParam2);
}

com::HRESULT VidaneCtrlProxy::Query(std::int32_t lCommand, std::int32_t lSubCommand,
                                    std::int32_t lFlags, const std::uint8_t* plParam,
                                    std::int32_t lParamSize, std::uint8_t* plParam2,
                                    std::int32_t lParamSize2) {
  return Invoke({object_id_, Method::kQuery, lCommand, lSubCommand, lFlags, plParam, lParamSize,
                 plParam2, lParamSize2},
                plParam2);
}

// `args.param2` describes the block as it is sent and `param2` is where the answer is written;
// both callers pass the same buffer for the two. The checks come first, so an invalid block uses
// up no request id and sends nothing.
com::HRESULT VidaneCtrlProxy::Invoke(const CallArgs& args, std::uint8_t* param2) {
  if (com::Failed(CheckBlock(args.param, args.param_size)) ||
      com::Failed(CheckBlock(args.param2, args.param2_size))) {
    return com::E_INVALIDARG;
  }
  std::uint32_t id = connection_->NewRequestId();
  // Stays empty when the caller has no output block, so that no place is offered for reading one
  // in.
  std::span<std::uint8_t> block;
  if (param2 && args.param2_size > 0) block = {param2, static_cast<std::size_t>(args.param2_size)};
  auto payload = connection_->Exchange(id, EncodeCall(id, args), FrameType::kCallReply, block);
  if (!payload) return com::RPC_E_DISCONNECTED;
  // The connection checked the layout; a block read in place is in `param2` already.
  if (payload->block_in_place) {
    auto head = DecodeCallReplyHead(payload->bytes());
    return head ? head->status : com::RPC_E_DISCONNECTED;
  }
  auto reply = DecodeCallReply(payload->bytes());
  if (!reply) return com::RPC_E_DISCONNECTED;
  if (reply->param2.present) {
    // The block comes back with the size it went out with, or the server is not to be trusted.
    if (!param2 || reply->param2.size != args.param2_size) {
      // For example, a block sent with 64 bytes and answered with 60 ends the connection, and
      // nothing is copied into the caller's buffer.
      connection_->Close();
      return com::RPC_E_DISCONNECTED;
    }
    if (args.param2_size > 0) {
      std::memcpy(param2, reply->param2.bytes.data(), static_cast<std::size_t>(args.param2_size));
    }
  }
  // A reply without a block leaves `param2` as it was and still gives the server's status.
  return reply->status;
}

com::HRESULT VidaneCtrlProxy::RegisterWindow(std::span<const std::uint8_t> record,
                                             std::vector<std::uint8_t>* reply,
                                             platform::UniqueFd* descriptor) {
  // Both outputs are emptied before the first check, so a caller that reuses them finds nothing
  // stale after a failure.
  if (reply) reply->clear();
  if (descriptor) descriptor->Reset();
  if (record.size() > kMaxRecordSize) return com::E_INVALIDARG;
  std::uint32_t id = connection_->NewRequestId();
  auto payload = connection_->Exchange(id, EncodeRecord(FrameType::kRegisterWindow, id, record),
                                       FrameType::kRegisterWindowReply);
  if (!payload) return com::RPC_E_DISCONNECTED;
  auto answer = DecodeRecordReply(payload->bytes());  // the connection checked its layout
  if (!answer) return com::RPC_E_DISCONNECTED;
  // Record and descriptor are handed over whatever the status says, so a caller has to look at the
  // status as well.
  if (reply) reply->assign(answer->record.begin(), answer->record.end());
  if (descriptor) *descriptor = std::move(payload->descriptor);
  return answer->status;
}

void VidaneCtrlProxy::SetWindowPostHandler(
    std::function<void(std::span<const std::uint8_t> record)> handler) {
  // The handler is moved into the connection; the proxy keeps no copy.
  connection_->SetWindowPostHandler(std::move(handler));
}

}  // namespace vidane::ipc
