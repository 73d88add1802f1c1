// The server process from start to end: registration runs, or start-up, the main message loop
// and the orderly shut-down. Runs on the process's main thread.
#pragma once

namespace vidane::server {

// Runs the process for its command line; the result is the process exit code.
int RunServerProcess(int argc, char** argv);

}  // namespace vidane::server
