#include "platform/loadable_module.h"

#include <dlfcn.h>

#include <cerrno>

namespace vidane::platform {

Result<std::unique_ptr<LoadableModule>> LoadableModule::Load(const std::string& name) {
  // Bound now, so that a library with unresolved symbols fails here rather than at a call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Error{ENOENT, "load " + name + ": " + (why ? why : "unknown error")};
  }
  return std::unique_ptr<LoadableModule>(new LoadableModule(handle));
}

LoadableModule::~LoadableModule() { ::dlclose(handle_); }

void* LoadableModule::Symbol(const std::string& name) const {
  return ::dlsym(handle_, name.c_str());
}

}  // namespace vidane::platform
