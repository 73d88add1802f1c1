/*
 * Announces a coming sleep with a posted query and then a suspend message that is waited for, and
 * a wake with two posted messages that are not waited for.
 */
#include "platform/power_broadcast.h"

#include "platform/log.h"
#include "platform/message.h"
#include "platform/window.h"

namespace vidane::platform {

void BroadcastSleep(bool suspending, std::chrono::milliseconds bound) {
  if (suspending) {
    // The query is only posted, so no window's answer to it is collected and none can call off the
    // suspend.
    BroadcastMessage(kMsgPowerBroadcast, kPowerQuerySuspend);
    // Queues keep their order: the suspend handled means the query was handled before it.
    const BroadcastWaitResult waited =
        BroadcastMessageAndWait(kMsgPowerBroadcast, kPowerSuspend, 0, bound);
    if (waited.unfinished > 0) {
      VIDANE_LOG_WARNING("power",
                         "%d of %d windows had not handled the suspend after %lld ms; the machine "
                         "may sleep before they have",
                         waited.unfinished, waited.posted, static_cast<long long>(bound.count()));
    }
  } else {
    BroadcastMessage(kMsgPowerBroadcast, kPowerResumeAutomatic);
    BroadcastMessage(kMsgPowerBroadcast, kPowerResumeSuspend);
  }
}

}  // namespace vidane::platform
