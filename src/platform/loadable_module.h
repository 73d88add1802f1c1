// A shared library loaded at run time by its name (the dynamic loader's search: the library path,
// the loader's cache, the system's library folders), unloaded when the object goes.
// Threads: any thread; one object belongs to one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vidane::platform {

class LoadableModule {
 public:
  // The library of that name (or path); an error saying why it could not be loaded.
  static Result<std::unique_ptr<LoadableModule>> Load(const std::string& name);
  ~LoadableModule();
  LoadableModule(const LoadableModule&) = delete;
  LoadableModule& operator=(const LoadableModule&) = delete;

  // The address of an exported symbol, or null when the library has none of that name.
  void* Symbol(const std::string& name) const;

 private:
  explicit LoadableModule(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace vidane::platform
