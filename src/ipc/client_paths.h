// File paths that a client names in a command are the client's: a relative one is relative to
// the client's working directory, which the server does not know. The client side makes such a
// path absolute before the command goes out. The commands that name a file the server writes:
//   command 12 sub 0   the still's BMP file, 256 bytes at offset 4
//   command 6 sub 1    the capture's AVI file, 512 bytes at offset 4 of the capture request
// Threads: any.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vidane::ipc {

// The block to send in place of `block` for SendCommand(command, sub): a copy whose relative file
// path was made absolute against `directory`. Nothing when the block goes out as it is: the
// command names no file, the path is empty or absolute, the block does not hold the whole field,
// or the absolute path would not fit the field with its terminator (the server then takes the
// path as it came, relative to its own folder, and says so in its log).
std::optional<std::vector<std::uint8_t>> WithAbsoluteFilePath(std::int32_t command,
                                                              std::int32_t sub,
                                                              std::span<const std::uint8_t> block,
                                                              std::string_view directory);

}  // namespace vidane::ipc
