/*
 * Filters, formats and writes log lines from one process-wide state. Configure parses a
 * specification into a new immutable choice and swaps it in; Enabled consults it, first through an
 * atomic minimum that needs no lock. Writef formats into a stack buffer or a larger string and
 * hands the text to Write, which adds time, level and category and passes the line to the sink or
 * standard error. Write and Writef do no filtering, so that is up to the caller.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "platform/lock.h"

namespace vidane::log {
namespace {

struct Choice {
  Level fallback = Level::kWarning;
  std::map<std::string, Level, std::less<>> by_category;
};

// The one process-wide logging state: what is written and where.
struct State {
  platform::Lock lock;
  std::shared_ptr<const Choice> choice GUARDED_BY(lock) = std::make_shared<Choice>();
  Sink sink GUARDED_BY(lock);
  // Cheapest check on the hot path: the lowest level any category writes.
  std::atomic<int> lowest{static_cast<int>(Level::kWarning)};
};

// Built on first use, so logging from another file's static initializer finds it ready.
State& TheState() {
  static State state;
  return state;
}

std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "debug" || name == "trace") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warning" || name == "warn") return Level::kWarning;
  if (name == "error") return Level::kError;
  if (name == "off" || name == "none") return Level::kOff;
  return std::nullopt;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kOff: break;
  }
  return "off";
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Status Configure(std::string_view levels) {
  auto choice = std::make_shared<Choice>();
  while (!levels.empty()) {
    size_t comma = levels.find(',');
    std::string_view item = levels.substr(0, comma);
    levels = comma == std::string_view::npos ? std::string_view() : levels.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    size_t colon = item.find(':');
    std::string_view level_name = colon == std::string_view::npos ? item : item.substr(colon + 1);
    std::optional<Level> level = ParseLevel(level_name);
    if (!level) return Error{EINVAL, "unknown log level \"" + std::string(level_name) + "\""};
    if (colon == std::string_view::npos) {
      choice->fallback = *level;
    } else {
      // A category named twice keeps the last level, as does a repeated bare level.
      choice->by_category[std::string(item.substr(0, colon))] = *level;
    }
  }
  // For "device:debug,ipc:info,warning" the minimum of 2, 0 and 1 is 0, so debug lines pass the
  // quick check and the per-category lookup decides.
  int lowest = static_cast<int>(choice->fallback);
  for (const auto& [name, level] : choice->by_category) lowest = std::min(lowest, static_cast<int>(level));
  State& s = TheState();
  platform::LockHolder hold(s.lock);
  s.choice = std::move(choice);
  s.lowest.store(lowest, std::memory_order_relaxed);
  return Status::Ok();
}

void ConfigureFromEnvironment() {
  const char* levels = std::getenv("VIDANE_LOG");
  if (levels == nullptr) return;
  Status s = Configure(levels);
  // Writef does not consult the levels, so this shows whatever they are.
  if (!s.ok()) Writef("log", Level::kWarning, "VIDANE_LOG ignored: %s", s.error().message.c_str());
}

bool Enabled(std::string_view category, Level level) {
  State& s = TheState();
  if (static_cast<int>(level) < s.lowest.load(std::memory_order_relaxed)) return false;
  // With everything off the minimum is 4 and kOff would pass both comparisons, so it is refused
  // here.
  if (level == Level::kOff) return false;
  std::shared_ptr<const Choice> choice;
  {
    platform::LockHolder hold(s.lock);
    // Copying the pointer keeps this choice alive if Configure replaces it during the lookup
    // below.
    choice = s.choice;
  }
  auto it = choice->by_category.find(category);
  Level wanted = it == choice->by_category.end() ? choice->fallback : it->second;
  return static_cast<int>(level) >= static_cast<int>(wanted);
}

void Write(std::string_view category, Level level, std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 64);
  line += stamp;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ts.tv_nsec / 1'000'000) % 1000);
  line += frac;
  line += ' ';
  line += LevelName(level);
  line += ' ';
  line += category;
  line += ": ";
  line += message;
  State& s = TheState();
  Sink sink;
  {
    platform::LockHolder hold(s.lock);
    // The copy is called after the unlock, so a sink may itself log or replace the sink without
    // deadlocking on this lock.
    sink = s.sink;
  }
  if (sink) {
    sink(category, level, line);
    return;
  }
  line += '\n';
  // One write per line, so lines of different threads and processes never interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void Writef(std::string_view category, Level level, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args; a second pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n excludes the terminator: 511 characters fit in the buffer, 512 take the long path.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    Write(category, level, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  big.resize(static_cast<size_t>(n));
  Write(category, level, big);
}

void SetSinkForTesting(Sink sink) {
  State& s = TheState();
  platform::LockHolder hold(s.lock);
  s.sink = std::move(sink);
}

bool RateLimiter::Allow(uint32_t* suppressed) {
  int64_t now = MonotonicNs();
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  // Of threads racing past the deadline one wins the exchange and the rest count as held back.
  // After a pass at 5.0 s, a call at 5.4 s is held and one at 6.1 s passes, reporting 1.
  if (now < next || !next_ns_.compare_exchange_strong(next, now + 1'000'000'000)) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *suppressed = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

}  // namespace vidane::log
