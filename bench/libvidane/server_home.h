// A private VIDANE_HOME with the server under test registered in it, for benchmarks that run the
// real vidanes (its path is VIDANE_SERVER). The destructor waits for the server, which ends by
// itself once its last client has gone, and removes the home. One thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vidane::libvidane {

class ServerHome {
 public:
  ServerHome() {
    char pattern[] = "/tmp/vidane-bench-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    home_ = pattern;
    ::setenv("VIDANE_HOME", home_.c_str(), 1);
    pid_t reg = ::fork();
    if (reg == 0) {
      ::execl(VIDANE_SERVER, VIDANE_SERVER, "-RegServer", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(reg, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  ~ServerHome() {
    for (int i = 0; i < 500 && std::filesystem::exists(home_ + "/run/vidanes.sock"); ++i)
      ::usleep(10000);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  ServerHome(const ServerHome&) = delete;
  ServerHome& operator=(const ServerHome&) = delete;

 private:
  std::string home_;
};

}  // namespace vidane::libvidane
