/*
 * Translates the numbers of server messages and error codes into short English texts. Both lookups
 * walk a small constant table and fall back to a fixed "unknown" text, so they never fail, and the
 * views they return point to literals that live as long as the program.
 */
#include "vidanectl/notification_names.h"

#include <array>
#include <utility>

namespace vidane::vidanectl {

namespace {

// The 17 must grow with the list: too small does not compile, too large leaves entries with number
// 0 and an empty name.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 17> kNotifications{{
    {1025, "audio-level"},
    {1533, "motion"},
    {1544, "recording-finished"},
    {1555, "cameras-changed"},
    {1559, "recording-started"},
    {1560, "recording-ended"},
    {1561, "button-pressed"},
    {1562, "camera-opened"},
    {1563, "shared-size-changed"},
    {1564, "camera-open-failed"},
    {1566, "power-state"},
    {1567, "video-button"},
    {1628, "recorder-progress"},
    {1629, "camera-gone"},
    {1630, "video-signal"},
    {1631, "power-event"},
    {1632, "graph-restarted"},
}};

// The codes have a gap at 12, so entries are found by number, not by position.
constexpr std::array<std::pair<std::int32_t, std::string_view>, 13> kErrors{{
    {0, "no error"},
    {1, "recorder failure"},
    {2, "no camera open"},
    {3, "camera unavailable"},
    {4, "a camera is already open"},
    {5, "no camera at that index"},
    {6, "unknown camera"},
    {7, "the camera could not be opened"},
    {8, "size not supported"},
    {9, "property rejected"},
    {10, "the camera is busy recording"},
    {11, "settings key missing"},
    {13, "motion detection not armed"},
}};

}  // namespace

std::string_view NotificationName(std::uint32_t message) {
  for (const auto& [number, name] : kNotifications) {
    if (number == message) return name;
  }
  return "unknown";
}

std::string_view ErrorText(std::int32_t code) {
  for (const auto& [number, text] : kErrors) {
    if (number == code) return text;
  }
  return "unknown error";
}

}  // namespace vidane::vidanectl
