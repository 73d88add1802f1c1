// vidanectl: the command-line client of the video server.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "vidane/client.h"
#include "vidanectl/client_backend.h"
#include "vidanectl/session.h"

namespace {

constexpr const char kHelp[] =
    R"(usage: vidanectl session [--no-spawn]
       vidanectl --help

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
  window [marker=N] [visible=0|1]            -> window 0xXXXXXXXX
      a client window of this process (default marker 667, visible)
  window-set HANDLE [marker=N] [visible=0|1] -> ok
  window-close HANDLE                        -> ok
  wait CODE|any [timeout=MS] [window=HANDLE] -> message HANDLE CODE WPARAM LPARAM | timeout
      takes the oldest message received that matches
  plug-post WPARAM LPARAM                    -> ok
      posts message 1378 to the server's plug window
  sleep MS                                   -> ok
  release                                    -> ok
      releases the object; later calls fail
Numbers are decimal or 0x-hexadecimal. Blank lines and lines starting with '#' answer "ok".
A line that cannot be run answers "error: line N: what is wrong".
)";

int Usage(const char* problem) {
  std::fprintf(stderr, "vidanectl: %s\n(see vidanectl --help)\n", problem);
  return 2;
}

int RunSessionCommand(bool spawn) {
  vidane::libvidane::ConnectOptions options;
  options.spawn = spawn;
  auto client = vidane::libvidane::Client::Connect(options);
  if (!client) {
    std::fprintf(stderr, "vidanectl: %s\n", client.error().message.c_str());
    return 2;
  }
  vidane::vidanectl::ClientBackend backend(std::move(client.value()));
  vidane::vidanectl::RunSession(backend, std::cin, std::cout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("missing command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (command == "session") {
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
  return Usage(("unknown command " + command).c_str());
}
