/*
 * The exit code is whatever RunServerProcess returns for these arguments.
 */
#include "server/server_process.h"

int main(int argc, char** argv) { return vidane::server::RunServerProcess(argc, argv); }
