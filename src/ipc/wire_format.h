// The frames that travel between a client process and the server over the server's stream
// socket. Every frame is a 16-byte header followed by a payload; all integers are little-endian.
//
//   header:  u32 magic "VIDN" | u16 version | u16 type | u32 request id | u32 payload length
//
// A request carries an id chosen by the client; its reply carries the same id. Frames sent
// without a reply (window posts) carry id 0. Payloads, by type:
//
//   kActivate            clsid[16] iid[16]
//   kActivateReply       i32 status | u32 object id
//   kCall                u32 object id | u32 method | i32 command | i32 sub-command | i32 flags |
//                        u8 param present | u8 param2 present | u16 0 | i32 param size |
//                        i32 param2 size | param bytes | param2 bytes
//   kCallReply           i32 status | u8 param2 present | u8[3] 0 | i32 param2 size | param2 bytes
//   kRelease             u32 object id
//   kReleaseReply        i32 status
//   kRegisterWindow      opaque window request record (client windows, ipc/window_records.h)
//   kRegisterWindowReply i32 status | opaque reply record (0 to kMaxRecordSize bytes)
//   kWindowPost          opaque message record (server to client)
//   kControl             opaque control request (0 to kMaxRecordSize bytes; ipc/control_client.h)
//   kControlReply        i32 status | opaque reply (0 to kMaxRecordSize bytes)
//   kRefused             why the server will not serve this connection (text, 0 to
//                        kMaxRefusalSize bytes); the server closes the connection after it
//
// A kRegisterWindowReply may carry a descriptor (SCM_RIGHTS) with its first byte: the block of a
// window surface (ipc/window_records.h). No other frame carries one.
//
// A block travels as a presence flag, its declared size and, when present with a positive size,
// that many bytes; so a null block and an empty one stay distinct, and a declared size that the
// receiver must refuse (negative, or non-zero without data) still arrives intact for it to refuse.
//
// Everything here is pure: parsing never reads past the given bytes and never allocates from a
// length it was given. Any thread may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "com/guid.h"
#include "com/hresult.h"

namespace vidane::ipc {

inline constexpr std::uint32_t kFrameMagic = 0x4E444956;  // bytes "VIDN"
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 16;

// Largest parameter block either side accepts; larger blocks are refused with E_INVALIDARG.
inline constexpr std::int32_t kMaxBlockSize = 16 << 20;
// Largest opaque payload (window registrations and posts, control requests and replies).
inline constexpr std::uint32_t kMaxRecordSize = 64 << 10;
inline constexpr std::uint32_t kMaxRefusalSize = 512;
// The fixed part of a kCallReply, before the block's bytes.
inline constexpr std::size_t kCallReplyHeadSize = 12;

enum class FrameType : std::uint16_t {
  kActivate = 1,
  kActivateReply = 2,
  kCall = 3,
  kCallReply = 4,
  kRelease = 5,
  kReleaseReply = 6,
  kRegisterWindow = 7,
  kRegisterWindowReply = 8,
  kWindowPost = 9,
  kControl = 10,
  kControlReply = 11,
  kRefused = 12,
};

// Who sends a frame type: requests go to the server, replies and posts to the client.
bool IsClientToServer(FrameType type);

struct FrameHeader {
  FrameType type = FrameType::kActivate;
  std::uint32_t request_id = 0;
  std::uint32_t length = 0;  // payload bytes after the header
};

// Largest payload of each frame type.
std::uint32_t MaxPayloadSize(FrameType type);

enum class ParseStatus {
  kNeedMore,   // a valid beginning: more bytes are needed
  kFrame,      // a whole frame is there
  kMalformed,  // the bytes can never become a valid frame: the connection must be closed
};

// Checks the first kFrameHeaderSize bytes of `bytes` (kNeedMore when fewer): magic, version, a
// known type and a length within that type's limit.
ParseStatus ParseFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader* header);

struct ParsedFrame {
  ParseStatus status = ParseStatus::kNeedMore;
  FrameHeader header;
  std::span<const std::uint8_t> payload;  // within the input, when status is kFrame
  std::size_t consumed = 0;               // header and payload bytes, when status is kFrame
};
// Finds the frame at the start of `buffer`. The payload's own layout is checked by the Decode
// functions below.
ParsedFrame ParseFrame(std::span<const std::uint8_t> buffer);

enum class Method : std::uint32_t { kSendCommand = 0, kQuery = 1 };

// A parameter block as it travels.
struct BlockView {
  bool present = false;
  std::int32_t size = 0;                // as declared by the sender
  std::span<const std::uint8_t> bytes;  // size bytes when present and size > 0, else empty
};

struct ActivateRequest {
  com::CLSID clsid;
  com::IID iid;
};
struct ActivateReply {
  com::HRESULT status = com::S_OK;
  std::uint32_t object_id = 0;
};
struct CallRequestView {
  std::uint32_t object_id = 0;
  Method method = Method::kSendCommand;
  std::int32_t command = 0;
  std::int32_t sub_command = 0;
  std::int32_t flags = 0;
  BlockView param;
  BlockView param2;
};
struct CallReplyView {
  com::HRESULT status = com::S_OK;
  BlockView param2;
};

// Payload decoders: nothing when the payload does not have exactly the layout of its type.
std::optional<ActivateRequest> DecodeActivate(std::span<const std::uint8_t> payload);
std::optional<ActivateReply> DecodeActivateReply(std::span<const std::uint8_t> payload);
std::optional<CallRequestView> DecodeCall(std::span<const std::uint8_t> payload);
std::optional<CallReplyView> DecodeCallReply(std::span<const std::uint8_t> payload);
// The first kCallReplyHeadSize bytes of a kCallReply alone (param2.bytes stays empty), for a
// receiver that reads the block's bytes straight to where they belong.
std::optional<CallReplyView> DecodeCallReplyHead(std::span<const std::uint8_t> head);
// kRelease: the object id.
std::optional<std::uint32_t> DecodeRelease(std::span<const std::uint8_t> payload);
// kReleaseReply (and a kRegisterWindowReply without a record): the status.
std::optional<com::HRESULT> DecodeStatusReply(std::span<const std::uint8_t> payload);
struct RecordReplyView {
  com::HRESULT status = com::S_OK;
  std::span<const std::uint8_t> record;  // within the payload
};
// kRegisterWindowReply and kControlReply: the status and the reply record.
std::optional<RecordReplyView> DecodeRecordReply(std::span<const std::uint8_t> payload);

// The rule both ends apply to a block before using it: E_INVALIDARG for a negative size, a null
// block with a non-zero size, or a block larger than kMaxBlockSize.
com::HRESULT CheckBlock(const std::uint8_t* data, std::int32_t size);

// A frame ready to send: its header and fixed fields, then up to two blocks that are sent from
// where they lie (the caller keeps them alive until the frame is sent).
struct OutgoingFrame {
  std::vector<std::uint8_t> head;
  std::array<std::span<const std::uint8_t>, 2> blocks;
  std::size_t size() const { return head.size() + blocks[0].size() + blocks[1].size(); }
};

struct CallArgs {
  std::uint32_t object_id = 0;
  Method method = Method::kSendCommand;
  std::int32_t command = 0;
  std::int32_t sub_command = 0;
  std::int32_t flags = 0;
  const std::uint8_t* param = nullptr;
  std::int32_t param_size = 0;
  const std::uint8_t* param2 = nullptr;
  std::int32_t param2_size = 0;
};

// Encoders. A block is encoded as given (a null pointer travels as absent, its declared size as
// is, data only when present with a positive size), so the caller checks blocks first.
OutgoingFrame EncodeActivate(std::uint32_t request_id, const ActivateRequest& request);
OutgoingFrame EncodeActivateReply(std::uint32_t request_id, const ActivateReply& reply);
OutgoingFrame EncodeCall(std::uint32_t request_id, const CallArgs& args);
OutgoingFrame EncodeCallReply(std::uint32_t request_id, com::HRESULT status,
                              const std::uint8_t* param2, std::int32_t param2_size);
OutgoingFrame EncodeRelease(std::uint32_t request_id, std::uint32_t object_id);
// kReleaseReply and kRegisterWindowReply.
OutgoingFrame EncodeStatusReply(FrameType type, std::uint32_t request_id, com::HRESULT status);
// kRegisterWindowReply with a reply record (at most kMaxRecordSize bytes, sent from where it lies).
OutgoingFrame EncodeRecordReply(std::uint32_t request_id, com::HRESULT status,
                                std::span<const std::uint8_t> record);
// The same for another reply type that carries a status and a record (kControlReply).
OutgoingFrame EncodeRecordReply(FrameType type, std::uint32_t request_id, com::HRESULT status,
                                std::span<const std::uint8_t> record);
// kRefused: `reason` is cut to kMaxRefusalSize bytes.
OutgoingFrame EncodeRefusal(std::string_view reason);
// kRegisterWindow, kWindowPost and kControl: `record` is sent from where it lies.
OutgoingFrame EncodeRecord(FrameType type, std::uint32_t request_id,
                           std::span<const std::uint8_t> record);

}  // namespace vidane::ipc
