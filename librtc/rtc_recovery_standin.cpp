// Stand-ins for the replays of stored WAN sub-interfaces and rules until their pushes land: the
// store keeps neither in this system, so there is nothing to send.
#include "librtc/rtc_recovery.h"

int QN_RtcWanSubIfPersistentConfRecovery(void)
{
    return 0;
}

int QN_RtcRulePersistentConfRecovery(void)
{
    return 0;
}
