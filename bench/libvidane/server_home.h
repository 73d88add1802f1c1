// A private VIDANE_HOME with the server under test registered in it, for benchmarks that run the
// real vidanes (its path is VIDANE_SERVER). The destructor waits for the server, which ends by
// itself once its last client has gone, and removes the home. ServerPid finds the server that
// serves this home, for benchmarks that read its CPU time. One thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

  const std::string& path() const { return home_; }

  // The running vidanes whose VIDANE_HOME is this home, or 0.
  pid_t ServerPid() const {
    std::error_code ec;
    const std::filesystem::path server = std::filesystem::canonical(VIDANE_SERVER, ec);
    const std::string wanted = "VIDANE_HOME=" + home_;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != server) continue;
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      const std::string vars((std::istreambuf_iterator<char>(environ)),
                             std::istreambuf_iterator<char>());
      for (std::size_t at = 0; at < vars.size();) {
        const std::size_t end = vars.find('\0', at);
        if (vars.compare(at, (end == std::string::npos ? vars.size() : end) - at, wanted) == 0)
          return static_cast<pid_t>(std::stol(name));
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return 0;
  }

 private:
  std::string home_;
};

}  // namespace vidane::libvidane
