// A D-Bus daemon of the test's own, on a socket in a temporary directory, so that tests can run
// services and clients of the bus where there is no system bus (CI). Ended with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/temp_dir.h"

extern char** environ;

namespace vidane::platform::testing {

class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = dir_ / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir_ / "bus")
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      failure_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string config_arg = "--config-file=" + config;
    char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      failure_ = "cannot run dbus-daemon (is the dbus-daemon package installed?)";
      return;
    }
    // The daemon prints its address once it listens.
    constexpr int kStartMs = 10'000;
    pollfd ready{out[0], POLLIN, 0};
    char buffer[512];
    ssize_t n = 0;
    if (::poll(&ready, 1, kStartMs) == 1) n = ::read(out[0], buffer, sizeof buffer - 1);
    ::close(out[0]);
    std::string line(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
    if (address_.empty()) failure_ = "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address for clients, empty when the daemon did not start (failure() says why).
  const std::string& address() const { return address_; }
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
};

}  // namespace vidane::platform::testing
