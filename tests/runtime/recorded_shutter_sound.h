// A shutter sound sink for tests: records every path it is asked to play.
#pragma once

#include <string>
#include <vector>

#include "platform/lock.h"
#include "runtime/shutter_sound.h"

namespace vidane::runtime::testing {

class RecordedShutterSound final : public ShutterSound {
 public:
  void Play(const std::string& path) override {
    platform::LockHolder h(lock_);
    played_.push_back(path);
  }
  std::vector<std::string> Played() {
    platform::LockHolder h(lock_);
    return played_;
  }

 private:
  platform::Lock lock_;
  std::vector<std::string> played_ GUARDED_BY(lock_);
};

}  // namespace vidane::runtime::testing
