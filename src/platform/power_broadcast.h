// The system's sleep as the power broadcasts every top-level window takes: kPowerQuerySuspend
// then kPowerSuspend before a suspend, kPowerResumeAutomatic then kPowerResumeSuspend after the
// resume. Any thread.
#pragma once

namespace vidane::platform {

void BroadcastSleep(bool suspending);

}  // namespace vidane::platform
