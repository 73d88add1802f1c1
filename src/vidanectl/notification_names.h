// Names of the messages the server posts to client windows, for people reading `vidanectl watch`.
// Pure; any thread may call.
#pragma once

#include <cstdint>
#include <string_view>

namespace vidane::vidanectl {

// A short name ("cameras-changed", "camera-gone", ...); "unknown" for numbers the server does
// not post.
std::string_view NotificationName(std::uint32_t message);

// What a client's last error code (query 99) means, in a few words; "unknown error" otherwise.
std::string_view ErrorText(std::int32_t code);

}  // namespace vidane::vidanectl
