// Calls into a client's SendCommand and Query with byte blocks the test owns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clients/camera_client.h"

namespace vidane::server::testing {

using Bytes = std::vector<std::uint8_t>;

// Builds the untyped byte blocks that tests hand to a client and reads the answers back out of
// them. A test makes a block with Block, fills it with PutI32 and PutString, passes its address to
// Send or Ask, and picks results out with GetI32. Offsets count bytes from the block's start, and
// the caller must have sized the block to cover what is written or read.
inline void PutI32(Bytes& b, std::size_t offset, std::int32_t v) {
  std::memcpy(b.data() + offset, &v, 4);
}
inline std::int32_t GetI32(const Bytes& b, std::size_t offset) {
  std::int32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}
// Copies no terminator, so a caller relies on a zero-filled block or appends '\0' to `s`.
inline void PutString(Bytes& b, std::size_t offset, const std::string& s) {
  std::memcpy(b.data() + offset, s.data(), s.size());
}

// A block of `size` bytes filled with `fill`.
inline Bytes Block(std::size_t size, std::uint8_t fill = 0) { return Bytes(size, fill); }

// A null block becomes a null pointer with size 0.
inline com::HRESULT Send(clients::CameraClient* c, std::int32_t cmd, std::int32_t sub,
                         const Bytes* param = nullptr, Bytes* param2 = nullptr) {
  return c->SendCommand(cmd, sub, 0, param ? param->data() : nullptr,
                        param ? static_cast<std::int32_t>(param->size()) : 0,
                        param2 ? param2->data() : nullptr,
                        param2 ? static_cast<std::int32_t>(param2->size()) : 0);
}

// The answer block comes before the optional input, the reverse of the order in Query.
inline com::HRESULT Ask(clients::CameraClient* c, std::int32_t query, std::int32_t sub,
                        Bytes* param2, const Bytes* param = nullptr) {
  return c->Query(query, sub, 0, param ? param->data() : nullptr,
                  param ? static_cast<std::int32_t>(param->size()) : 0,
                  param2 ? param2->data() : nullptr,
                  param2 ? static_cast<std::int32_t>(param2->size()) : 0);
}

}  // namespace vidane::server::testing
