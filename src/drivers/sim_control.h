// Control of the simulated driver from outside: the requests `vidanectl sim ...` sends and the
// replies it reads, and the changes of the stored device set they make. The running server's
// handler is drivers/sim_control_handler.h; this part needs nothing of the driver itself, so that
// clients use it without the simulator.
//
// Request bytes: the words of the command line after "sim", each followed by a newline ('\n');
// at most kMaxSimRequestBytes bytes and kMaxSimRequestWords words; no word may be empty or hold
// a newline or a NUL. The commands:
//   list
//   add NAME [pid=0xNNNN] [pins=capture,preview,still] [formats=WxH:FOURCC[@FPS],...]
//       [scene=moving|still] [label=TEXT]
//                                 a new camera, or new settings for a known one; it is plugged in.
//                                 TEXT is the friendly name it shows (any bytes but newline and
//                                 NUL, 1 to 127); NAME stays its key for remove, forget and list
//   remove NAME                   unplugs the camera (it stays listed, absent)
//   forget NAME                   drops the camera from the set
//   audio add NAME [kind=input|renderer]
//   audio remove NAME | audio forget NAME
//   event button [VALUE] | event video-button VALUE | event signal VALUE | event power V1 V2
//                                 the button's VALUE is what property 2 reads: 1 (a press, the
//                                 default) or 0 (the event without a press)
//   power suspend | power resume
//   reload                        the server reads the stored set again
//   stream NAME                   what the camera's pins stream: one line per pin that took a
//                                 format, "capture|preview|still WxH:FOURCC changes=N", the
//                                 still pin's followed by " pictures=N" (pictures delivered)
//   dialog NAME                   the camera's settings dialog: "open kind=source|pages
//                                 owner=0xN streaming=yes|no shown=N" or "closed shown=N"
//   dialog NAME close             closes the open dialog (an error when none is open)
//   dialog NAME set ID VALUE      sets camera property ID through the open dialog
// Values are decimal or hexadecimal after "0x", 0 to 0xFFFFFFFF.
//
// Reply bytes: "ok\n" and, for list, the device lines of FormatDeviceList; or "error\n", a
// message and "\n".
//
// Threads: the functions are free of shared state except through the store they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sim_config.h"
#include "platform/registry_store.h"
#include "platform/result.h"

namespace vidane::drivers {

inline constexpr std::size_t kMaxSimRequestBytes = 4096;
inline constexpr std::size_t kMaxSimRequestWords = 40;

struct SimRequest {
  enum class Verb {
    kList,
    kAdd,
    kRemove,
    kForget,
    kAudioAdd,
    kAudioRemove,
    kAudioForget,
    kEvent,
    kPower,
    kReload,
    kStream,
    kDialog,
  };
  enum class DialogAction { kShow, kClose, kSet };
  Verb verb = Verb::kList;
  std::string name;                  // add, remove, forget and their audio forms
  std::vector<std::string> options;  // add: key=value words
  SimEvent event = SimEvent::kButton;
  std::uint32_t values[2] = {0, 0};           // event values
  bool suspend = false;                       // power
  DialogAction dialog = DialogAction::kShow;  // dialog; kSet takes the id and value from values

  // Whether the request changes the stored device set.
  bool ChangesSet() const;
};

// Reads the words of a command; a clear error names what is wrong (unknown command, missing
// name, bad option, bad value).
Result<SimRequest> ParseSimRequest(std::span<const std::string> words);

// The request bytes for `words`, after checking that they form a command.
Result<std::vector<std::uint8_t>> EncodeSimRequest(std::span<const std::string> words);
Result<std::vector<std::string>> DecodeSimRequest(std::span<const std::uint8_t> bytes);

// Applies a request that changes the set (ChangesSet) to `set`; errors name the device.
Status ApplySimChange(const SimRequest& request, SimDeviceSet* set);

// The reply bytes for an operation's outcome: "ok\n" and `body`, or "error\n" and the message.
std::vector<std::uint8_t> EncodeSimReply(const Status& status, std::string_view body = {});

// What a client prints and the exit code it ends with.
struct SimOutcome {
  std::string text;  // ends with a newline
  int exit_code = 0;
};

// Client side: the outcome of a reply ("ok" or the device lines; "error: ..." and exit code 1).
SimOutcome ReadSimReply(std::span<const std::uint8_t> reply);

// Client side without a running server: list and the set changes work on the store directly
// (the server reads the store when it starts); event, power and reload need the server.
SimOutcome RunSimOffline(platform::RegistryStore& store, std::span<const std::string> words);

}  // namespace vidane::drivers
