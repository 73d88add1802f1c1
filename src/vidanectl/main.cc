// vidanectl: the command-line client of the video server.
#include <unistd.h>
#include <atomic>
#include <chrono>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/registry_store_recovery.h"
#include "vidane/client.h"
#include "vidanectl/camera_commands.h"
#include "vidanectl/client_backend.h"
#include "vidanectl/motion_command.h"
#include "vidanectl/record_command.h"
#include "vidanectl/session.h"
#include "vidanectl/sim_command.h"
#include "vidanectl/watch_command.h"

namespace {

// Printed as it stands by --help. The defaults and limits in it are plain text, so a change to an
// option's parsing or to a request's default has to be repeated here: the "default 10" of motion
// is the 10000 ms of MotionRequest::duration. The raw string ends at the first closing parenthesis
// directly followed by a double quote, so the text must not contain that pair.
constexpr const char kHelp[] =
    R"(usage: vidanectl list
       vidanectl still FILE [--camera N] [--size WxH]
       vidanectl watch
       vidanectl motion [--camera N] [--seconds S] [--sensitivity V]
       vidanectl record FILE --seconds S [--interval MS | --native] [--audio] [--codec none|mjpg|h264]
       vidanectl record FILE --frames N [--interval MS] [--codec none|mjpg|h264] [--quality Q]
                        [--append] [--size WxH] [--camera N]
       vidanectl sim COMMAND [ARGUMENTS]
       vidanectl fake COMMAND [ARGUMENTS]
       vidanectl session [--no-spawn]
       vidanectl --help

list     Prints the cameras the server knows: index, name, family, product id, state and the
         driver each comes from (v4l2 or sim).
still    Opens a camera (the first one, or index N of list), sets the picture size when --size is
         given, takes one still into FILE as a 24-bit BMP and closes the camera.
watch    Prints every notification the server posts to clients ("CODE NAME wparam=W lparam=L"),
         one line each, until interrupted.
motion   Opens a camera (the first one, or index N of list), switches motion detection on and
         prints what it reports for S seconds (default 10): "on", "settling" (the first 2 s),
         "measuring", then "level L |####   |" for every analysed frame, L being the percentage
         of image blocks that changed. --sensitivity sets the client's motion sensitivity first
         (default 166; higher values count finer changes). Closes the camera at the end.
record   Opens a camera and records N frames into the AVI file FILE, one every MS milliseconds
         (default 100; the file's frame rate is 1000 / MS), uncompressed or through the codec
         (quality 0..10000, default the codec's own); --append continues an existing file;
         --size sets the picture size. Prints the file size after the start, each frame and
         the stop. With --seconds S it records continuously beside the preview for S seconds
         (or until Ctrl-C) at one frame every MS milliseconds, or at the camera's own rate
         with --native, with 44.1 kHz stereo sound with --audio; prints elapsed time, frames
         and file size once a second, then the file's path, duration, frames and size.
These start the server when it is not running. Exit status: 0 on success, 1 when the server
refused (the reason goes to standard error), 2 for a usage error or no server.

session  Creates one VidaneCtrl object (starting the server unless --no-spawn is given), then
         reads lines from standard input and runs each on that object, printing exactly one
         result line per input line, flushed at once. Exit status: 0 at the end of input, 2 when
         the object cannot be created (the reason goes to standard error).

  --no-spawn   connect to a running server only; never start one

Lines:
  send CMD SUB [in=HEX|in=null|in=@FILE] [in2=HEX|in2=@FILE] [size2=N]
  query CMD SUB [same options]   -> S_OK out2=HEX | S_FALSE out2=HEX | 0xXXXXXXXX out2=HEX
      in:  the input block: hex bytes, null, or a file's bytes (absent: null)
      in2: the first bytes of the in/out block; size2: its size, zero-filled after in2
           (neither: a null in/out block)
  window [marker=N] [visible=0|1] [size=WxH] -> window 0xXXXXXXXX
      a client window of this process (default marker 667, visible); size gives it a surface
      of that client-area size (each side 1..4096), which the server draws into
  window-set HANDLE [marker=N] [visible=0|1] [size=WxH] -> ok
      size=0x0 takes the surface away
  window-close HANDLE                        -> ok
  wait CODE|any [timeout=MS] [window=HANDLE] -> message HANDLE CODE WPARAM LPARAM | timeout
      takes the oldest message received that matches
  surface HANDLE FILE                        -> ok
      writes the window's surface to FILE as a 24-bit BMP
  picture HANDLE [timeout=MS]                -> picture | timeout
      whether a new picture was presented since the last look (default 5000 ms)
  mapping NAME SIZE                          -> ok
      a named shared-memory block of SIZE bytes, kept until the session ends (the server
      writes stills into it for command 12 subs 3 and 4)
  mapping-save NAME FILE [bytes=N]           -> ok
      writes the block's first N bytes (default: all of it) to FILE
  plug-post WPARAM LPARAM                    -> ok
      posts message 1378 to the server's plug window
  sleep MS                                   -> ok
  release                                    -> ok
      releases the object; later calls fail
Numbers are decimal or 0x-hexadecimal. Blank lines and lines starting with '#' answer "ok".
A line that cannot be run answers "error: line N: what is wrong".

sim      Controls the simulated cameras of the running server (or, when none runs, the stored
         set it starts with). Prints "ok" (list: one line per device) or "error: ..." on
         standard error; exit status 0 or 1.
  sim list                         name, product id, present or absent of every device
  sim add NAME [pid=0xNNNN] [pins=capture,preview,still] [formats=WxH:FOURCC[@FPS],...]
          [scene=moving|still|flash] [label=TEXT] [rgb24=all|listed] [mode=0xNN]
          [stills=WxH,...|none] [trigger=deliver|fail|never|late]
                                   plugs in a new camera, or a known one with new settings;
                                   TEXT is the friendly name it shows (default NAME); FOURCC is
                                   RGB24, RGB32, RGB555, RGB565, MJPG or YUY2; rgb24=listed: RGB24
                                   only at the sizes listed so; mode: its family-11 mode byte;
                                   stills: the still pin's sizes beyond the video sizes; trigger:
                                   the still pin takes a picture, refuses, never delivers, or
                                   delivers only once the trigger is withdrawn
  sim remove NAME | sim forget NAME        unplugs the camera | drops it from the set
  sim audio add NAME [kind=input|renderer] | sim audio remove NAME | sim audio forget NAME
  sim event button [VALUE] | video-button VALUE | signal VALUE | power V1 V2
                                   fires the event on the open camera (needs the server); the
                                   button's VALUE is what it reports (1, a press, by default)
  sim power suspend | resume       the system's power broadcasts (needs the server)
  sim reload                       the server reads the stored set again (needs the server)
  sim stream NAME                  the format each pin of the camera streams and how often it
                                   took one, and the pictures the still pin delivered (needs
                                   the server)
  sim dialog NAME [close | set ID VALUE]
                                   the camera's settings dialog: whether it is open (its kind,
                                   owner window, whether the camera streamed), close it, or set
                                   a camera property through it (needs the server)

fake     Controls the recorded V4L2 cameras of a server started with VIDANE_V4L2_FAKE=FOLDER.
  fake list | plug NAME | unplug NAME | busy NAME on|off | stall NAME on|off
  fake error NAME COUNT | button NAME | suspend | resume
)";

// Returns the exit status itself, so that a parser can leave with `return Usage(...)`. Several
// callers pass c_str() of a temporary string, which lives only until their statement ends, so
// `problem` may be used here but not kept.
int Usage(const char* problem) {
  std::fprintf(stderr, "vidanectl: %s\n(see vidanectl --help)\n", problem);
  return 2;
}

// The exit status tells only whether the object could be created. Once RunSession has returned it
// is 0, even when some input lines were answered with an error.
int RunSessionCommand(bool spawn) {
  vidane::libvidane::ConnectOptions options;
  options.spawn = spawn;
  auto client = vidane::libvidane::Client::Connect(options);
  if (!client) {
    std::fprintf(stderr, "vidanectl: %s\n", client.error().message.c_str());
    return 2;
  }
  // The backend takes over the client, so `client` holds an empty pointer from here on. The
  // backend is a local object: its windows and mappings go when this function returns.
  vidane::vidanectl::ClientBackend backend(std::move(client.value()));
  vidane::vidanectl::RunSession(backend, std::cin, std::cout);
  return 0;
}

// Set by SIGINT and SIGTERM while `watch` runs.
std::atomic<bool> g_stop_watch{false};

// Runs as a signal handler, where very little is allowed, so it only stores into the atomic flag
// and leaves printing and cleaning up to the code that was handed the flag. The --seconds form of
// `record` installs it too. Nothing sets the flag back to false; a process runs just one command.
void StopWatch(int) { g_stop_watch.store(true); }

// Null means that the reason is already on standard error, so callers return 2 without printing
// more. It connects with the default options; `session` makes its own connection because it can
// switch spawning off.
std::unique_ptr<vidane::libvidane::Client> ConnectOrReport() {
  auto client = vidane::libvidane::Client::Connect();
  if (!client) {
    std::fprintf(stderr, "vidanectl: %s\n", client.error().message.c_str());
    return nullptr;
  }
  return std::move(client.value());
}

// Once after the server found its registry store damaged: where the old store went.
void TellOfRecoveredStore() {
  // Without a default store file there is nowhere to look for a notice, and the command goes on
  // silently. The notice is an extra: it changes no exit status.
  auto file = vidane::platform::RegistryStore::DefaultFile();
  if (!file) return;
  if (auto notice = vidane::platform::TakeStoreRecoveryNotice(*file)) {
    std::fprintf(stderr, "vidanectl: %s\n", notice->c_str());
  }
}

int RunList() {
  auto client = ConnectOrReport();
  // The server that was just started may have found the store damaged.
  TellOfRecoveredStore();
  // Checked only after the notice, so that a user whose connection failed still learns about a
  // damaged store.
  if (!client) return 2;
  // The controller works on the object obtained from the client, so `client` must outlive it. It
  // does: it is declared earlier and therefore destroyed later.
  vidane::libvidane::Controller controller(*client->ctrl());
  auto cameras = vidane::vidanectl::ListCameras(controller);
  if (!cameras) {
    std::fprintf(stderr, "vidanectl: %s\n", cameras.error().message.c_str());
    return 1;
  }
  std::fputs(vidane::vidanectl::FormatCameraList(cameras.value()).c_str(), stdout);
  return 0;
}

// Reads all arguments before connecting, so a usage error never starts a server. argv[1] is the
// command itself, so options begin at index 2.
int RunStill(int argc, char** argv) {
  vidane::vidanectl::StillRequest request;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that takes a value is recognised only when another argument follows. In `still
    // a.bmp --size` the last word fails this test, is no file name either because of its dash, and
    // ends as "unexpected argument --size".
    if (arg == "--camera" && i + 1 < argc) {
      auto index = vidane::vidanectl::ParseNumber(argv[++i]);
      // The range is checked before the cast: 0x7FFFFFFF is the largest 32-bit signed number, so
      // the narrowing below cannot change the value.
      if (!index || *index < 0 || *index > 0x7FFFFFFF) return Usage("still: bad camera index");
      request.camera = static_cast<std::int32_t>(*index);
    } else if (arg == "--size" && i + 1 < argc) {
      auto size = vidane::vidanectl::ParseSize(argv[++i]);
      if (!size) return Usage("still: bad size (WxH)");
      // Width and height are set together or not at all, so code that finds a width may count on a
      // height.
      request.width = size->first;
      request.height = size->second;
    } else if (!arg.empty() && arg[0] != '-' && request.file.empty()) {
      // The first word without a leading dash is the file. A second one is refused because the
      // name is already set, and so is an empty argument. A file whose name begins with a dash can
      // be given as ./-name.
      request.file = arg;
    } else {
      return Usage(("still: unexpected argument " + arg).c_str());
    }
  }
  if (request.file.empty()) return Usage("still: missing FILE");
  auto client = ConnectOrReport();
  if (!client) return 2;
  vidane::libvidane::Controller controller(*client->ctrl());
  // From here on a failure is 1, because a server was reached; 2 is kept for a bad command line or
  // no server.
  vidane::Status status = vidane::vidanectl::TakeStill(controller, request);
  if (!status.ok()) {
    std::fprintf(stderr, "vidanectl: %s\n", status.error().message.c_str());
    return 1;
  }
  std::printf("still written to %s\n", request.file.c_str());
  return 0;
}

// Follows the pattern of RunStill: parse and check everything, then connect, then run. The lines
// themselves are printed by WatchMotion while it runs; this function only adds the reason of a
// failure.
int RunMotion(int argc, char** argv) {
  vidane::vidanectl::MotionRequest request;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--camera" && has_value) {
      auto index = vidane::vidanectl::ParseNumber(argv[++i]);
      if (!index || *index < 0 || *index > 0x7FFFFFFF) return Usage("motion: bad camera index");
      request.camera = static_cast<std::int32_t>(*index);
    } else if (arg == "--seconds" && has_value) {
      auto seconds = vidane::vidanectl::ParseNumber(argv[++i]);
      // The upper limit is one day: 24 * 60 * 60 = 86400 seconds.
      if (!seconds || *seconds < 1 || *seconds > 86400) return Usage("motion: bad seconds");
      // The conversion to the request's milliseconds is done by chrono: `--seconds 3` is stored as
      // 3000 ms.
      request.duration = std::chrono::seconds(*seconds);
    } else if (arg == "--sensitivity" && has_value) {
      const std::string text = argv[++i];
      // The sign is taken off first and only the digits go to ParseNumber. An argument such as -5
      // gets here although it begins with a dash, because the word after --sensitivity is taken as
      // its value unseen.
      const bool negative = !text.empty() && text[0] == '-';
      auto value = vidane::vidanectl::ParseNumber(negative ? text.substr(1) : text);
      // The negative side reaches one further, as 32-bit signed numbers do: -2147483648 has the
      // magnitude 0x80000000 and passes, while 2147483648 without a sign is above 0x7FFFFFFF and
      // is refused.
      if (!value || *value > (negative ? 0x80000000LL : 0x7FFFFFFFLL)) {
        return Usage("motion: bad sensitivity (a 32-bit number)");
      }
      // The sign is put back before the cast, so the value that gets narrowed is already within
      // the 32-bit range.
      request.sensitivity = static_cast<std::int32_t>(negative ? -*value : *value);
    } else {
      return Usage(("motion: unexpected argument " + arg).c_str());
    }
  }
  auto client = ConnectOrReport();
  if (!client) return 2;
  vidane::Status status = vidane::vidanectl::WatchMotion(*client, request, std::cout);
  if (!status.ok()) {
    std::fprintf(stderr, "vidanectl: %s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}

// Serves two ways of recording. --frames N goes to RecordFrames, which asks for every picture
// itself; --seconds S goes to RecordContinuous, which lets the server record and watches. The
// checks after the loop make sure that exactly one of them was chosen before any server is
// contacted.
int RunRecord(int argc, char** argv) {
  vidane::vidanectl::RecordRequest request;
  // Kept beside the request because request.frames is a plain number that cannot say whether the
  // option was given; request.seconds can be tested directly.
  bool frames_given = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--frames" && has_value) {
      auto n = vidane::vidanectl::ParseNumber(argv[++i]);
      if (!n || *n < 1 || *n > 1000000) return Usage("record: bad frame count");
      request.frames = static_cast<std::int32_t>(*n);
      frames_given = true;
    } else if (arg == "--interval" && has_value) {
      auto ms = vidane::vidanectl::ParseNumber(argv[++i]);
      if (!ms || *ms > 0x7FFFFFFF) return Usage("record: bad interval");
      request.interval_ms = static_cast<std::int32_t>(*ms);
    } else if (arg == "--codec" && has_value) {
      request.codec = argv[++i];
      // Checked here so that a misspelt codec is a usage error and not a failure with the camera
      // already open. "none" passes although its code is 0: the test asks whether the optional
      // holds a value, not whether that value is zero.
      if (!vidane::vidanectl::CodecCode(request.codec)) return Usage("record: bad codec");
    } else if (arg == "--quality" && has_value) {
      auto q = vidane::vidanectl::ParseNumber(argv[++i]);
      if (!q || *q > 10000) return Usage("record: bad quality (0 to 10000)");
      request.quality = static_cast<std::int32_t>(*q);
    } else if (arg == "--append") {
      request.append = true;
    } else if (arg == "--seconds" && has_value) {
      auto n = vidane::vidanectl::ParseNumber(argv[++i]);
      if (!n || *n < 1 || *n > 86400) return Usage("record: bad seconds");
      request.seconds = static_cast<std::int32_t>(*n);
    } else if (arg == "--native") {
      request.native = true;
    } else if (arg == "--audio") {
      request.audio = true;
    } else if (arg == "--size" && has_value) {
      auto size = vidane::vidanectl::ParseSize(argv[++i]);
      if (!size) return Usage("record: bad size (WxH)");
      // As in RunStill, both sides are set at once; the recording code tests the width and then
      // reads the height too.
      request.width = size->first;
      request.height = size->second;
    } else if (arg == "--camera" && has_value) {
      auto index = vidane::vidanectl::ParseNumber(argv[++i]);
      if (!index || *index < 0 || *index > 0x7FFFFFFF) return Usage("record: bad camera index");
      request.camera = static_cast<std::int32_t>(*index);
    } else if (!arg.empty() && arg[0] != '-' && request.file.empty()) {
      request.file = arg;
    } else {
      return Usage(("record: unexpected argument " + arg).c_str());
    }
  }
  if (request.file.empty()) return Usage("record: missing FILE");
  // With the next check this leaves one choice: neither option is refused here, both are refused
  // there. The order of the options on the command line does not matter, since the tests run after
  // the whole line was read.
  if (!frames_given && !request.seconds) return Usage("record: missing --frames N or --seconds S");
  if (frames_given && request.seconds)
    return Usage("record: --frames and --seconds exclude each other");
  // The frame-by-frame recording reads neither of these two settings, so they are refused with
  // --frames instead of being ignored.
  if (!request.seconds && (request.native || request.audio)) {
    return Usage("record: --native and --audio go with --seconds");
  }
  auto client = ConnectOrReport();
  if (!client) return 2;
  vidane::Status status;
  if (request.seconds) {
    // Ctrl-C stops the recording cleanly.
    std::signal(SIGINT, StopWatch);
    // SIGTERM gets the same handler as Ctrl-C, so ending the process from outside also closes the
    // file and the camera. The --frames branch installs no handler.
    std::signal(SIGTERM, StopWatch);
    // The last argument tells whether standard output is a terminal. There the progress is one
    // line rewritten in place; in a pipe or a file each report gets a line of its own.
    status = vidane::vidanectl::RecordContinuous(*client, request, std::cout, g_stop_watch,
                                                 isatty(STDOUT_FILENO) != 0);
  } else {
    status = vidane::vidanectl::RecordFrames(*client, request, std::cout);
  }
  if (!status.ok()) {
    std::fprintf(stderr, "vidanectl: %s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}

// Watching has no end of its own: it is handed the flag that the two signals set. A stop by signal
// counts as success when RunWatch returns an ok status.
int RunWatchCommand() {
  auto client = ConnectOrReport();
  if (!client) return 2;
  // The handlers are installed only after the connection was made, so a Ctrl-C while still
  // connecting does not go through the flag.
  std::signal(SIGINT, StopWatch);
  std::signal(SIGTERM, StopWatch);
  vidane::Status status = vidane::vidanectl::RunWatch(*client, std::cout, g_stop_watch);
  if (!status.ok()) {
    std::fprintf(stderr, "vidanectl: %s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}

// Passes the words after `sim` on unchecked; RunSimCommand judges them and supplies both the text
// and the exit status.
int RunSim(int argc, char** argv) {
  // main has made sure that argc is at least 2, so the range is valid. A bare `sim` gives an empty
  // list.
  const std::vector<std::string> words(argv + 2, argv + argc);
  const vidane::drivers::SimOutcome outcome =
      vidane::vidanectl::RunSimCommand(words, vidane::vidanectl::DefaultSimChannel());
  // Only the exit code decides where the text goes, so a script that reads standard output never
  // finds an error message there.
  std::fputs(outcome.text.c_str(), outcome.exit_code == 0 ? stdout : stderr);
  return outcome.exit_code;
}

// Sends the words as text, one per line, after a first line that says "fake". `vidanectl fake busy
// cam0 on` becomes "fake", "busy", "cam0", "on", each ended by a newline. The words are not
// checked here; the server's answer tells whether they made sense.
int RunFake(int argc, char** argv) {
  std::string request = "fake\n";
  for (int i = 2; i < argc; ++i) request += std::string(argv[i]) + "\n";
  // The request is passed as a view of the string's bytes, so `request` must stay alive and
  // unchanged until the call returns.
  auto reply = vidane::ipc::SendControlRequest(
      {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  if (!reply.ok()) {
    std::fprintf(stderr, "error: no answer from the server: %s\n", reply.error().message.c_str());
    return 1;
  }
  const std::string text(reply->bytes.begin(), reply->bytes.end());
  // Two things must hold: the call's status is S_OK, and the reply's first line is exactly "ok". A
  // call that succeeded can still carry a refusal in its text.
  if (reply->status != vidane::com::S_OK || !text.starts_with("ok\n")) {
    // With S_OK the first line of the reply is dropped and the rest is the reason: "error",
    // newline, "no such camera" prints as "error: no such camera". A reply without a newline is
    // shown whole, because find then returns npos and npos + 1 wraps to 0.
    std::fprintf(stderr, "error: %s",
                 reply->status == vidane::com::S_OK
                     ? text.substr(text.find('\n') + 1).c_str()
                     : "the running server has no recorded cameras (VIDANE_V4L2_FAKE)\n");
    return 1;
  }
  // Prints the reply with its first line, so a successful command shows "ok" and then whatever the
  // server added.
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

// Picks the command by its first word and returns that command's exit status. Each Run function
// reads its own options from argv, so a new command needs a line here, a function of its own and
// an entry in kHelp.
int main(int argc, char** argv) {
  if (argc < 2) return Usage("missing command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command == "session") {
    // --no-spawn is the one option here. It may be repeated without effect, and anything else ends
    // the command before a connection is tried.
    bool spawn = true;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--no-spawn") == 0) {
        spawn = false;
      } else {
        return Usage((std::string("session: unknown option ") + argv[i]).c_str());
      }
    }
    return RunSessionCommand(spawn);
  }
  // An argc of 2 means the command stands alone, so an extra word is refused rather than ignored.
  if (command == "list") return argc == 2 ? RunList() : Usage("list takes no arguments");
  if (command == "still") return RunStill(argc, argv);
  if (command == "watch") return argc == 2 ? RunWatchCommand() : Usage("watch takes no arguments");
  if (command == "motion") return RunMotion(argc, argv);
  if (command == "record") return RunRecord(argc, argv);
  if (command == "sim") return RunSim(argc, argv);
  if (command == "fake") return RunFake(argc, argv);
  return Usage(("unknown command " + command).c_str());
}
