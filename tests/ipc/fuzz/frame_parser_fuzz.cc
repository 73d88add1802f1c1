// Feeds arbitrary bytes to the frame parser as a stream of frames, and every frame it finds to
// the payload decoder of its type. Nothing may read out of bounds, and whatever decodes must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ipc/window_records.h"
#include "ipc/wire_format.h"

using namespace vidane::ipc;

namespace {

// Joins the head and then the blocks in order, so that an encoded frame can be compared with the
// contiguous bytes it was parsed from.
std::vector<std::uint8_t> Flatten(const OutgoingFrame& f) {
  std::vector<std::uint8_t> out(f.head);
  for (auto b : f.blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Ends the process through abort, which the fuzzer reports as a crash; unlike assert, it also
// works when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

// `frame` is the header and payload together. The parsed request id goes back into the encoder, so
// a re-encoded frame must match in its header too, not just in its payload.
void Decode(const ParsedFrame& f, std::span<const std::uint8_t> frame) {
  const std::uint32_t id = f.header.request_id;
  switch (f.header.type) {
    case FrameType::kActivate:
      if (auto a = DecodeActivate(f.payload)) {
        auto again = Flatten(EncodeActivate(id, *a));
        // The sizes are compared first, so memcmp never reads past the end of the shorter buffer.
        Check(again.size() == frame.size() &&
              std::memcmp(again.data(), frame.data(), frame.size()) == 0);
      }
      break;
    case FrameType::kActivateReply:
      (void)DecodeActivateReply(f.payload);
      break;
    case FrameType::kCall:
      if (auto c = DecodeCall(f.payload)) {
        Check(c->param.bytes.size() <= f.payload.size());
        Check(c->param2.bytes.size() <= f.payload.size());
        (void)CheckBlock(c->param.present ? c->param.bytes.data() : nullptr, c->param.size);
        (void)CheckBlock(c->param2.present ? c->param2.bytes.data() : nullptr, c->param2.size);
      }
      break;
    case FrameType::kCallReply:
      // first() below needs at least kCallReplyHeadSize bytes in the payload, so it runs only
      // after the full decoder has accepted the reply.
      if (auto r = DecodeCallReply(f.payload)) {
        Check(r->param2.bytes.size() <= f.payload.size());
        // The head alone decodes to the same fields.
        auto head = DecodeCallReplyHead(f.payload.first(kCallReplyHeadSize));
        Check(head && head->status == r->status && head->param2.present == r->param2.present &&
              head->param2.size == r->param2.size);
      }
      break;
    case FrameType::kRelease:
      if (auto r = DecodeRelease(f.payload)) {
        auto again = Flatten(EncodeRelease(id, *r));
        Check(again.size() == frame.size() &&
              std::memcmp(again.data(), frame.data(), frame.size()) == 0);
      }
      break;
    case FrameType::kReleaseReply:
      (void)DecodeStatusReply(f.payload);
      break;
    case FrameType::kRegisterWindowReply:
      if (auto r = DecodeRecordReply(f.payload)) {
        // This form takes no frame type, so it has to write a kRegisterWindowReply header for the
        // comparison to hold; control replies pass their type explicitly.
        auto again = Flatten(EncodeRecordReply(id, r->status, r->record));
        Check(again.size() == frame.size() &&
              std::memcmp(again.data(), frame.data(), frame.size()) == 0);
        (void)DecodeCreateWindowReply(r->record);
        // The frame does not say which kind of record the reply holds, so both record decoders get
        // the same bytes. Only the surface form is also encoded back.
        if (auto surface = DecodeSurfaceReply(r->record)) {
          auto bytes = EncodeSurfaceReply(*surface);
          Check(bytes.size() == r->record.size() &&
                std::memcmp(bytes.data(), r->record.data(), bytes.size()) == 0);
        }
      }
      break;
    case FrameType::kRegisterWindow:
      Check(f.payload.size() <= kMaxRecordSize);
      (void)DecodeWindowRequest(f.payload);
      break;
    case FrameType::kWindowPost:
      Check(f.payload.size() <= kMaxRecordSize);
      (void)DecodeWindowPost(f.payload);
      break;
    case FrameType::kControl: {
      Check(f.payload.size() <= kMaxRecordSize);
      // No decoder stands between the payload and the encoder here, so each control frame must
      // come back unchanged, whatever its record holds.
      auto again = Flatten(EncodeRecord(FrameType::kControl, id, f.payload));
      Check(again.size() == frame.size() &&
            std::memcmp(again.data(), frame.data(), frame.size()) == 0);
      break;
    }
    case FrameType::kControlReply:
      if (auto r = DecodeRecordReply(f.payload)) {
        auto again = Flatten(EncodeRecordReply(FrameType::kControlReply, id, r->status, r->record));
        Check(again.size() == frame.size() &&
              std::memcmp(again.data(), frame.data(), frame.size()) == 0);
      }
      break;
    case FrameType::kRefused: {
      Check(f.payload.size() <= kMaxRefusalSize);
      std::string reason(f.payload.begin(), f.payload.end());
      // EncodeRefusal takes no request id, so only a refusal with id 0 can be expected to come
      // back byte for byte.
      if (id == 0) {
        auto again = Flatten(EncodeRefusal(reason));
        Check(again.size() == frame.size() &&
              std::memcmp(again.data(), frame.data(), frame.size()) == 0);
      }
      break;
    }
  }
}

}  // namespace

// Empty input skips the loop. Parsing ends at the first status other than kFrame, so bytes after a
// bad or unfinished frame are not looked at.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    ParsedFrame f = ParseFrame(rest);
    if (f.status != ParseStatus::kFrame) break;
    // The lower bound makes each round shorten `rest`, so the loop ends; the upper bound keeps
    // first() and subspan() within it.
    Check(f.consumed >= kFrameHeaderSize && f.consumed <= rest.size());
    Check(f.payload.size() <= MaxPayloadSize(f.header.type));
    Decode(f, rest.first(f.consumed));
    rest = rest.subspan(f.consumed);
  }
  return 0;
}
