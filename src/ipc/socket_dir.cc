/*
 * Picks the runtime directory from the environment and passes the choice to one routine that
 * creates it if needed and then verifies it. The first variable that is set decides alone: if its
 * directory fails a check, that error is returned and the next candidate is not tried.
 */
#include "ipc/socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vidane::ipc {

namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> PrepareRuntimeDirectory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    return Error{EINVAL, "runtime directory \"" + dir + "\" is not an absolute path"};
  }
  // EEXIST is let through because the checks below judge whatever is there, so two processes that
  // race to create it can both go on.
  if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
    return Error::FromErrno("create runtime directory " + dir);
  }
  struct stat st {};
  // lstat describes a symbolic link itself, so a link to a proper directory still fails the
  // S_ISDIR test.
  if (::lstat(dir.c_str(), &st) < 0) return Error::FromErrno("stat runtime directory " + dir);
  if (!S_ISDIR(st.st_mode)) {
    return Error{ENOTDIR, "runtime directory " + dir + " is not a directory"};
  }
  if (st.st_uid != ::geteuid()) {
    return Error{EPERM, "runtime directory " + dir + " belongs to another user"};
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return Error{EPERM, "runtime directory " + dir + " is writable by group or others"};
  }
  return dir;
}

Result<std::string> RuntimeDirectory() {
  if (std::string home = EnvOrEmpty("VIDANE_HOME"); !home.empty()) {
    return PrepareRuntimeDirectory(home + "/run");
  }
  if (std::string xdg = EnvOrEmpty("XDG_RUNTIME_DIR"); !xdg.empty()) {
    return PrepareRuntimeDirectory(xdg + "/vidane");
  }
  return PrepareRuntimeDirectory("/tmp/vidane-" + std::to_string(::geteuid()));
}

}  // namespace vidane::ipc
