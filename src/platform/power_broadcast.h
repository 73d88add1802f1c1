// The system's sleep as the power broadcasts every top-level window takes: kPowerQuerySuspend
// then kPowerSuspend before a suspend, kPowerResumeAutomatic then kPowerResumeSuspend after the
// resume. Any thread.
#pragma once

#include <chrono>

namespace vidane::platform {

// How long a suspend waits for the windows to handle it. Below logind's default longest delay
// (InhibitDelayMaxSec, 5 s), so that the caller can still release its delay lock in time.
inline constexpr std::chrono::milliseconds kSuspendHandlingBound{4000};

// Posts the broadcasts. Before a suspend it also waits, at most `bound`, until the windows of
// other threads have handled them (and logs when the bound runs out); a resume is only posted.
void BroadcastSleep(bool suspending, std::chrono::milliseconds bound);
inline void BroadcastSleep(bool suspending) { BroadcastSleep(suspending, kSuspendHandlingBound); }

}  // namespace vidane::platform
