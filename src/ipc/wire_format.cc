/*
 * Turns requests, replies and records into framed bytes and back. An encoder starts with
 * StartFrame, adds its payload and calls FinishFrame last, because the length counts everything
 * added before it. On the receiving side ParseFrameHeader vets the header, ParseFrame cuts out the
 * payload, and the decoder for that type checks the layout. No state is kept between calls.
 * Encoder and decoder of a type must handle the same fields in the same order, so a layout change
 * touches both and the size constants.
 */
#include "ipc/wire_format.h"

#include <cstring>

#include "platform/byte_order.h"

namespace vidane::ipc {

namespace {

// Two 16-byte GUIDs, as Reader::Guid consumes them: 4 + 2 + 2 + 8 bytes each.
constexpr std::size_t kActivateSize = 32;
constexpr std::size_t kActivateReplySize = 8;
// Five 4-byte fields, two flag bytes, two zero bytes and two 4-byte sizes: 20 + 2 + 2 + 8 = 32.
// DecodeCall tests for this many bytes once and then reads all these fields unchecked.
constexpr std::size_t kCallFixedSize = 32;
constexpr std::size_t kCallReplyFixedSize = kCallReplyHeadSize;
constexpr std::size_t kReleaseSize = 4;
constexpr std::size_t kStatusReplySize = 4;

// Little-endian field reader over a span; every read is bounds-checked by the callers' size
// checks, and Take refuses to run past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Cannot wrap below zero as long as pos_ stays within the span, which the size tests before the
  // unchecked reads and the test in Take ensure.
  std::size_t left() const { return bytes_.size() - pos_; }
  std::uint8_t U8() { return bytes_[pos_++]; }
  std::uint16_t U16() {
    const std::uint16_t v = platform::GetU16(bytes_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::uint32_t U32() {
    const std::uint32_t v = platform::GetU32(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  // The three integer parts are little-endian, while data4 is copied byte by byte in order;
  // Writer::Guid mirrors this.
  com::Guid Guid() {
    com::Guid g;
    g.data1 = U32();
    g.data2 = U16();
    g.data3 = U16();
    for (auto& b : g.data4) b = U8();
    return g;
  }
  // Compares n with what is left instead of adding it to pos_, so a huge n cannot overflow the
  // test. On refusal pos_ stays put.
  std::optional<std::span<const std::uint8_t>> Take(std::size_t n) {
    if (n > left()) return std::nullopt;
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Appends little-endian fields to a vector it only refers to. Several Writers may follow one
// another on the same vector, since each appends at its current end.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { platform::PutU16(Grow(2), v); }
  void U32(std::uint32_t v) { platform::PutU32(Grow(4), v); }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void Guid(const com::Guid& g) {
    U32(g.data1);
    U16(g.data2);
    U16(g.data3);
    for (auto b : g.data4) U8(b);
  }

 private:
  // `n` more bytes at the end, to be written.
  std::uint8_t* Grow(std::size_t n) {
    // The resize may move the storage, so the pointer is taken afterwards and is good only until
    // the next append.
    out_.resize(out_.size() + n);
    return out_.data() + out_.size() - n;
  }

  std::vector<std::uint8_t>& out_;
};

// Bytes of a block that follow on the wire.
std::size_t WireBytes(bool present, std::int32_t size) {
  // A negative size yields 0 here rather than being cast to an enormous unsigned count.
  return present && size > 0 ? static_cast<std::size_t>(size) : 0;
}

// The declared size is kept even when it does not match the bytes: absent with size 5 gives an
// empty span and size 5, left for the receiver to refuse. Present with size 5 and only 3 bytes
// left gives nothing.
std::optional<BlockView> ReadBlock(Reader& r, bool present, std::int32_t size) {
  auto bytes = r.Take(WireBytes(present, size));
  if (!bytes) return std::nullopt;
  return BlockView{present, size, *bytes};
}

// Starts a frame: the header with a length that FinishFrame fills in.
OutgoingFrame StartFrame(FrameType type, std::uint32_t request_id, std::size_t fixed_size) {
  OutgoingFrame f;
  f.head.reserve(kFrameHeaderSize + fixed_size);
  Writer w(f.head);
  w.U32(kFrameMagic);
  w.U16(kProtocolVersion);
  w.U16(static_cast<std::uint16_t>(type));
  w.U32(request_id);
  // Length placeholder at offset 12, after 4 + 2 + 2 + 4 bytes; FinishFrame overwrites it there.
  w.U32(0);
  return f;
}

// Must run once the fixed fields and blocks are in place, since size() counts them all. A kCall
// with one 5-byte block has 48 bytes of head, so the length is 53 - 16 = 37, written as bytes 37,
// 0, 0, 0.
void FinishFrame(OutgoingFrame& f) {
  auto length = static_cast<std::uint32_t>(f.size() - kFrameHeaderSize);
  for (int i = 0; i < 4; ++i)
    f.head[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::span<const std::uint8_t> BlockBytes(const std::uint8_t* data, std::int32_t size) {
  std::size_t n = WireBytes(data != nullptr, size);
  return n ? std::span<const std::uint8_t>(data, n) : std::span<const std::uint8_t>();
}

// Relies on the FrameType values being contiguous from kActivate to kRefused. A type added after
// kRefused is rejected until the upper bound here moves.
bool IsKnownType(std::uint16_t type) {
  return type >= static_cast<std::uint16_t>(FrameType::kActivate) &&
         type <= static_cast<std::uint16_t>(FrameType::kRefused);
}

}  // namespace

bool IsClientToServer(FrameType type) {
  switch (type) {
    case FrameType::kActivate:
    case FrameType::kCall:
    case FrameType::kRelease:
    case FrameType::kRegisterWindow:
    case FrameType::kControl:
      return true;
    default:
      return false;
  }
}

std::uint32_t MaxPayloadSize(FrameType type) {
  switch (type) {
    case FrameType::kActivate:
      return kActivateSize;
    case FrameType::kActivateReply:
      return kActivateReplySize;
    case FrameType::kCall:
      return kCallFixedSize + 2u * static_cast<std::uint32_t>(kMaxBlockSize);
    case FrameType::kCallReply:
      return kCallReplyFixedSize + static_cast<std::uint32_t>(kMaxBlockSize);
    case FrameType::kRelease:
      return kReleaseSize;
    case FrameType::kReleaseReply:
      return kStatusReplySize;
    case FrameType::kRegisterWindowReply:
    case FrameType::kControlReply:
      return kStatusReplySize + kMaxRecordSize;
    case FrameType::kRegisterWindow:
    case FrameType::kWindowPost:
    case FrameType::kControl:
      return kMaxRecordSize;
    case FrameType::kRefused:
      return kMaxRefusalSize;
  }
  return 0;
}

ParseStatus ParseFrameHeader(std::span<const std::uint8_t> bytes, FrameHeader* header) {
  if (bytes.size() < kFrameHeaderSize) return ParseStatus::kNeedMore;
  Reader r(bytes.first(kFrameHeaderSize));
  if (r.U32() != kFrameMagic || r.U16() != kProtocolVersion) return ParseStatus::kMalformed;
  std::uint16_t type = r.U16();
  if (!IsKnownType(type)) return ParseStatus::kMalformed;
  FrameHeader h;
  h.type = static_cast<FrameType>(type);
  h.request_id = r.U32();
  h.length = r.U32();
  // The limit is applied to the header alone, so an oversized length is refused before the
  // receiver waits for its payload. The caller's header is written only after this last test.
  if (h.length > MaxPayloadSize(h.type)) return ParseStatus::kMalformed;
  *header = h;
  return ParseStatus::kFrame;
}

ParsedFrame ParseFrame(std::span<const std::uint8_t> buffer) {
  ParsedFrame f;
  f.status = ParseFrameHeader(buffer, &f.header);
  if (f.status != ParseStatus::kFrame) return f;
  // The subtraction cannot wrap, as a kFrame status means at least 16 bytes. For a kRelease of
  // length 4, a buffer of 18 bytes gives 2 < 4 and needs more; one of 25 consumes 20 and leaves 5
  // for the next frame.
  if (buffer.size() - kFrameHeaderSize < f.header.length) {
    f.status = ParseStatus::kNeedMore;
    return f;
  }
  f.payload = buffer.subspan(kFrameHeaderSize, f.header.length);
  f.consumed = kFrameHeaderSize + f.header.length;
  return f;
}

std::optional<ActivateRequest> DecodeActivate(std::span<const std::uint8_t> payload) {
  if (payload.size() != kActivateSize) return std::nullopt;
  Reader r(payload);
  ActivateRequest a;
  a.clsid = r.Guid();
  a.iid = r.Guid();
  return a;
}

std::optional<ActivateReply> DecodeActivateReply(std::span<const std::uint8_t> payload) {
  if (payload.size() != kActivateReplySize) return std::nullopt;
  Reader r(payload);
  ActivateReply a;
  a.status = r.I32();
  a.object_id = r.U32();
  return a;
}

std::optional<CallRequestView> DecodeCall(std::span<const std::uint8_t> payload) {
  if (payload.size() < kCallFixedSize) return std::nullopt;
  Reader r(payload);
  CallRequestView c;
  c.object_id = r.U32();
  std::uint32_t method = r.U32();
  if (method > static_cast<std::uint32_t>(Method::kQuery)) return std::nullopt;
  c.method = static_cast<Method>(method);
  c.command = r.I32();
  c.sub_command = r.I32();
  c.flags = r.I32();
  // Separate declarators are initialised left to right, so the first byte is param's flag. The
  // same holds for the two sizes below.
  std::uint8_t param_present = r.U8(), param2_present = r.U8();
  // Each flag must be 0 or 1 before it is used as a bool, so a 2 is malformed rather than just
  // true.
  if (param_present > 1 || param2_present > 1 || r.U16() != 0) return std::nullopt;
  std::int32_t param_size = r.I32(), param2_size = r.I32();
  auto param = ReadBlock(r, param_present, param_size);
  if (!param) return std::nullopt;
  auto param2 = ReadBlock(r, param2_present, param2_size);
  // Bytes left over mean that the block sizes and the payload length disagree, so the whole
  // payload is refused.
  if (!param2 || r.left() != 0) return std::nullopt;
  c.param = *param;
  c.param2 = *param2;
  return c;
}

// Does not judge the declared size: a receiver that reads the block itself has to check
// param2.size before using it as a count.
std::optional<CallReplyView> DecodeCallReplyHead(std::span<const std::uint8_t> head) {
  if (head.size() != kCallReplyFixedSize) return std::nullopt;
  Reader r(head);
  CallReplyView c;
  c.status = r.I32();
  std::uint8_t present = r.U8();
  if (present > 1 || r.U8() != 0 || r.U16() != 0) return std::nullopt;
  c.param2.present = present;
  c.param2.size = r.I32();
  return c;
}

std::optional<CallReplyView> DecodeCallReply(std::span<const std::uint8_t> payload) {
  if (payload.size() < kCallReplyFixedSize) return std::nullopt;
  auto c = DecodeCallReplyHead(payload.first(kCallReplyFixedSize));
  if (!c) return std::nullopt;
  Reader r(payload.subspan(kCallReplyFixedSize));
  auto param2 = ReadBlock(r, c->param2.present, c->param2.size);
  if (!param2 || r.left() != 0) return std::nullopt;
  c->param2 = *param2;
  return c;
}

std::optional<std::uint32_t> DecodeRelease(std::span<const std::uint8_t> payload) {
  if (payload.size() != kReleaseSize) return std::nullopt;
  return Reader(payload).U32();
}

std::optional<com::HRESULT> DecodeStatusReply(std::span<const std::uint8_t> payload) {
  if (payload.size() != kStatusReplySize) return std::nullopt;
  return Reader(payload).I32();
}

std::optional<RecordReplyView> DecodeRecordReply(std::span<const std::uint8_t> payload) {
  if (payload.size() < kStatusReplySize || payload.size() > kStatusReplySize + kMaxRecordSize)
    return std::nullopt;
  return RecordReplyView{Reader(payload).I32(), payload.subspan(kStatusReplySize)};
}

com::HRESULT CheckBlock(const std::uint8_t* data, std::int32_t size) {
  if (size < 0 || size > kMaxBlockSize || (!data && size != 0)) return com::E_INVALIDARG;
  return com::S_OK;
}

OutgoingFrame EncodeActivate(std::uint32_t request_id, const ActivateRequest& request) {
  OutgoingFrame f = StartFrame(FrameType::kActivate, request_id, kActivateSize);
  Writer w(f.head);
  w.Guid(request.clsid);
  w.Guid(request.iid);
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeActivateReply(std::uint32_t request_id, const ActivateReply& reply) {
  OutgoingFrame f = StartFrame(FrameType::kActivateReply, request_id, kActivateReplySize);
  Writer w(f.head);
  w.I32(reply.status);
  w.U32(reply.object_id);
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeCall(std::uint32_t request_id, const CallArgs& a) {
  OutgoingFrame f = StartFrame(FrameType::kCall, request_id, kCallFixedSize);
  Writer w(f.head);
  w.U32(a.object_id);
  w.U32(static_cast<std::uint32_t>(a.method));
  w.I32(a.command);
  w.I32(a.sub_command);
  w.I32(a.flags);
  w.U8(a.param != nullptr);
  w.U8(a.param2 != nullptr);
  w.U16(0);
  w.I32(a.param_size);
  w.I32(a.param2_size);
  f.blocks[0] = BlockBytes(a.param, a.param_size);
  f.blocks[1] = BlockBytes(a.param2, a.param2_size);
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeCallReply(std::uint32_t request_id, com::HRESULT status,
                              const std::uint8_t* param2, std::int32_t param2_size) {
  OutgoingFrame f = StartFrame(FrameType::kCallReply, request_id, kCallReplyFixedSize);
  Writer w(f.head);
  w.I32(status);
  w.U8(param2 != nullptr);
  w.U8(0);
  w.U16(0);
  w.I32(param2_size);
  f.blocks[0] = BlockBytes(param2, param2_size);
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeRelease(std::uint32_t request_id, std::uint32_t object_id) {
  OutgoingFrame f = StartFrame(FrameType::kRelease, request_id, kReleaseSize);
  Writer(f.head).U32(object_id);
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeStatusReply(FrameType type, std::uint32_t request_id, com::HRESULT status) {
  OutgoingFrame f = StartFrame(type, request_id, kStatusReplySize);
  Writer(f.head).I32(status);
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeRecordReply(std::uint32_t request_id, com::HRESULT status,
                                std::span<const std::uint8_t> record) {
  return EncodeRecordReply(FrameType::kRegisterWindowReply, request_id, status, record);
}

OutgoingFrame EncodeRecordReply(FrameType type, std::uint32_t request_id, com::HRESULT status,
                                std::span<const std::uint8_t> record) {
  OutgoingFrame f = StartFrame(type, request_id, kStatusReplySize);
  Writer(f.head).I32(status);
  f.blocks[0] = record;
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeRefusal(std::string_view reason) {
  OutgoingFrame f = StartFrame(FrameType::kRefused, 0, 0);
  // substr clamps to the text's own length, so a shorter reason passes whole. The text is copied
  // into head, so unlike a block it need not outlive the call.
  reason = reason.substr(0, kMaxRefusalSize);
  f.head.insert(f.head.end(), reason.begin(), reason.end());
  FinishFrame(f);
  return f;
}

OutgoingFrame EncodeRecord(FrameType type, std::uint32_t request_id,
                           std::span<const std::uint8_t> record) {
  // There is no fixed part: the payload is the record alone, and an empty one yields a 16-byte
  // frame of length 0.
  OutgoingFrame f = StartFrame(type, request_id, 0);
  f.blocks[0] = record;
  FinishFrame(f);
  return f;
}

}  // namespace vidane::ipc
