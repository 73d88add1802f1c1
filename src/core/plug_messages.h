// The device-change and power window (PlugWindow) as the rest of the server reaches it: its window
// class and name, the class of the VideoThread's window, and the messages the window accepts. The
// device layer posts the camera's events, the VideoThread the loss of a client window; PlugWindow
// itself lives above the clients (plug/plug_window.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "vidane/protocol.h"

namespace vidane::core {

// The window classes and the window, found by other processes by class and name.
inline constexpr std::string_view kPlugWindowClass = "video_plug_unplug";
inline constexpr std::string_view kPlugWindowName = "v_plug_single";
// The class of the VideoThread's window and of the property pages' owner window.
inline constexpr std::string_view kVideoWindowClass = "video_interface_wnd_proc";

// PlugWindow's own messages.
namespace plug_message {
// 0 / 0: the camera's button; 1 / value: its video-button event.
inline constexpr std::uint32_t kDeviceButton = 1114;
inline constexpr std::uint32_t kVideoSignal = 1115;     // value / 0
inline constexpr std::uint32_t kPowerEvent = 1116;      // value 1 / value 2
inline constexpr std::uint32_t kGraphRestarted = 1117;  // 0 / 0, from the audio monitor path
inline constexpr std::uint32_t kClientWindowGone = 1126;
inline constexpr std::uint32_t kRemovalRescan = 1129;
inline constexpr std::uint32_t kArrivalRescan = 1130;
inline constexpr std::uint32_t kResumeProcessing = 1131;
// 1 / value, from another process: goes out as a video-button event.
inline constexpr std::uint32_t kExternalVideoButton = protocol::kPlugMessage;
}  // namespace plug_message

}  // namespace vidane::core
