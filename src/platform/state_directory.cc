/*
 * Chooses the state folder from the environment afresh on each call, strips trailing slashes and
 * has MakeDirectories create the path level by level before returning it.
 */
#include "platform/state_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vidane::platform {

namespace {

// Creates `dir` and any missing parent with mode 0700; existing directories are left as they are.
Status MakeDirectories(const std::string& dir) {
  // The search starts at 1 to skip the root's slash: "/a/b" yields "/a", then "/a/b" once no slash
  // is left and `end` is npos.
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    std::string prefix = dir.substr(0, end);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::FromErrno("create directory " + prefix);
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the type is checked here; stat follows links,
  // so a link to a directory passes.
  if (stat(dir.c_str(), &st) != 0) return Error::FromErrno("state directory " + dir);
  if (!S_ISDIR(st.st_mode)) return Error{ENOTDIR, "state directory " + dir + ": not a directory"};
  return Status::Ok();
}

// A variable that is set but empty counts as unset.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? value : nullptr;
}

}  // namespace

Result<std::string> StateDirectory() {
  std::string dir;
  if (const char* home = NonEmptyEnv("VIDANE_HOME")) {
    dir = home;
  } else if (const char* config = NonEmptyEnv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    dir = std::string(config) + "/vidane";
  } else if (const char* user_home = NonEmptyEnv("HOME")) {
    // Also reached when XDG_CONFIG_HOME is a relative path, which is ignored.
    dir = std::string(user_home) + "/.config/vidane";
  } else {
    return Error{ENOENT, "state directory: neither VIDANE_HOME nor HOME is set"};
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (Status s = MakeDirectories(dir); !s) return s.error();
  return dir;
}

}  // namespace vidane::platform
