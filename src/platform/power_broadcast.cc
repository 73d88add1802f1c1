#include "platform/power_broadcast.h"

#include "platform/message.h"
#include "platform/window.h"

namespace vidane::platform {

void BroadcastSleep(bool suspending) {
  if (suspending) {
    BroadcastMessage(kMsgPowerBroadcast, kPowerQuerySuspend);
    BroadcastMessage(kMsgPowerBroadcast, kPowerSuspend);
  } else {
    BroadcastMessage(kMsgPowerBroadcast, kPowerResumeAutomatic);
    BroadcastMessage(kMsgPowerBroadcast, kPowerResumeSuspend);
  }
}

}  // namespace vidane::platform
