#include "ipc/server_launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/log_file.h"
#include "platform/state_directory.h"

extern char** environ;

namespace vidane::ipc {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Owns the attributes and file actions of one posix_spawn call.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The server's log file opened for it to inherit as its standard error, or -1.
int OpenServerLog() {
  auto dir = platform::StateDirectory();
  if (!dir) return -1;
  auto fd = platform::OpenLogFile(*dir + "/" + kServerLogName);
  return fd ? *fd : -1;
}

}  // namespace

Result<std::string> ParseLocalServerCommand(std::string_view value) {
  std::string_view v = Trim(value);
  std::string_view path;
  if (!v.empty() && v.front() == '"') {
    std::size_t close = v.find('"', 1);
    if (close == std::string_view::npos) {
      return Error{EINVAL, "server command has no closing quote: " + std::string(value)};
    }
    path = v.substr(1, close - 1);
    if (!Trim(v.substr(close + 1)).empty()) {
      return Error{EINVAL, "server command has text after the path: " + std::string(value)};
    }
  } else {
    path = v;
    for (char c : path) {
      if (IsBlank(c)) {
        return Error{EINVAL, "server command is not one quoted path: " + std::string(value)};
      }
    }
  }
  if (path.empty() || path.front() != '/') {
    return Error{EINVAL, "server command is not an absolute path: " + std::string(value)};
  }
  if (path.find('\0') != std::string_view::npos) {
    return Error{EINVAL, "server command contains a NUL byte"};
  }
  return std::string(path);
}

Result<pid_t> StartServerProcess(const std::string& path) {
  SpawnSetup s;
  // Its own session, so that it outlives the client's terminal and process group; default
  // signal dispositions and an empty mask whatever the client set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The log goes to standard error first, since its descriptor may be 0 or 1 of this process.
  const int log = OpenServerLog();
  if (log >= 0) posix_spawn_file_actions_adddup2(&s.actions, log, 2);
  for (int fd = 0; fd <= (log >= 0 ? 1 : 2); ++fd) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv, environ);
  if (log >= 0) ::close(log);
  if (err != 0) return Error::FromErrno("start server " + path, err);
  return pid;
}

std::optional<int> ReapIfExited(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  if (r < 0) return -1;  // not our child any more (reaped elsewhere)
  return std::nullopt;
}

void ReapWhenExited(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace vidane::ipc
