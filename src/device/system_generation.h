// The system generation decides how cameras are found and driven: on a WDM system every camera
// is a kernel-streaming device that identifies itself through its property set, while a legacy
// system reaches older cameras through a Video for Windows driver and its registry entry. It
// changes which devices discovery lists, where a camera's family code comes from, the pin the
// capture graph prefers, the default formats and the settings dialog.
//
// This platform is always a WDM system. The legacy paths stay reachable for tests through
// ScopedSystemGeneration, which overrides the answer for the whole process while it lives.
//
// Threads: CurrentSystemGeneration may be called from any thread; a test installs an override
// before the threads that read it start and removes it after they have ended.
#pragma once

namespace vidane::device {

enum class SystemGeneration { kWdm, kLegacy };

// Asked at each enumeration and open, so an override takes effect at once.
SystemGeneration CurrentSystemGeneration();

inline bool IsWdmSystem() { return CurrentSystemGeneration() == SystemGeneration::kWdm; }

// Makes the process report `generation` until the end of the scope, then restores the previous
// answer. For tests.
class ScopedSystemGeneration {
 public:
  explicit ScopedSystemGeneration(SystemGeneration generation);
  ~ScopedSystemGeneration();
  ScopedSystemGeneration(const ScopedSystemGeneration&) = delete;
  ScopedSystemGeneration& operator=(const ScopedSystemGeneration&) = delete;

 private:
  int previous_;
};

}  // namespace vidane::device
