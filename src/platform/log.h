// Logging: one line per event, written to standard error (the on-demand server's standard error is
// its log file). Each line has a category ("ipc", "device", "video", "stills", "recording",
// "registry", "server", "clients", "driver", "sound", ...) and a level; what is written is chosen
// by a specification such as "warning" or "device:debug,ipc:info,warning" (the last bare level is
// the default for categories not named), from VIDANE_LOG or the server's --log switch.
//
// Any thread may call every function here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vidane::log {

enum class Level : int { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kOff = 4 };

// Replaces the current choice; an unknown level name is refused and changes nothing.
Status Configure(std::string_view levels);
// Configure(getenv("VIDANE_LOG")) when the variable is set; the default is "warning".
void ConfigureFromEnvironment();

bool Enabled(std::string_view category, Level level);

// Writes one line: time, level, category, message. Callers normally use the macros below, which
// format only when the line is enabled.
void Write(std::string_view category, Level level, std::string_view message);
void Writef(std::string_view category, Level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Where lines go instead of standard error (tests); an empty function restores standard error.
using Sink = std::function<void(std::string_view category, Level level, std::string_view line)>;
void SetSinkForTesting(Sink sink);

// Lets at most one line a second through for one call site; the next line that passes says how
// many were held back. For paths that run once per frame.
class RateLimiter {
 public:
  // True when a line may be written now; *suppressed is then the number held back since the last.
  bool Allow(uint32_t* suppressed);

 private:
  std::atomic<int64_t> next_ns_{0};
  std::atomic<uint32_t> held_{0};
};

}  // namespace vidane::log

#define VIDANE_LOG_AT(level, category, ...)                                       \
  do {                                                                            \
    if (::vidane::log::Enabled((category), (level))) {                            \
      ::vidane::log::Writef((category), (level), __VA_ARGS__);                    \
    }                                                                             \
  } while (0)

#define VIDANE_LOG_ERROR(category, ...) VIDANE_LOG_AT(::vidane::log::Level::kError, category, __VA_ARGS__)
#define VIDANE_LOG_WARNING(category, ...) \
  VIDANE_LOG_AT(::vidane::log::Level::kWarning, category, __VA_ARGS__)
#define VIDANE_LOG_INFO(category, ...) VIDANE_LOG_AT(::vidane::log::Level::kInfo, category, __VA_ARGS__)
#define VIDANE_LOG_DEBUG(category, ...) VIDANE_LOG_AT(::vidane::log::Level::kDebug, category, __VA_ARGS__)

// At most one line a second from this call site (per-frame paths).
#define VIDANE_LOG_RATE_LIMITED(level, category, ...)                                      \
  do {                                                                                     \
    if (::vidane::log::Enabled((category), (level))) {                                     \
      static ::vidane::log::RateLimiter vidane_log_limiter_;                              \
      uint32_t vidane_log_held_ = 0;                                                       \
      if (vidane_log_limiter_.Allow(&vidane_log_held_)) {                                  \
        ::vidane::log::Writef((category), (level), __VA_ARGS__);                           \
        if (vidane_log_held_ != 0) {                                                       \
          ::vidane::log::Writef((category), (level), "(%u similar lines held back)",       \
                                vidane_log_held_);                                         \
        }                                                                                  \
      }                                                                                    \
    }                                                                                      \
  } while (0)
