// Stand-in for the datapath notification decoder's callback slot, until the datapath command
// client lands.
#include "librtc/rtc_init.h"

#include <atomic>

namespace {

std::atomic<NotifyCallback> s_Callback{nullptr};
std::atomic<void *> s_CallbackArg{nullptr};

} // namespace

int QN_RTCMonitorRegCallback(NotifyCallback Callback, void *Arg)
{
    NotifyCallback expected = nullptr;
    if (s_Callback.compare_exchange_strong(expected, Callback))
        s_CallbackArg.store(Arg);
    return 0;
}

int QN_RTCMonitorUnregCallback(int RegId)
{
    (void)RegId;
    s_Callback.store(nullptr);
    s_CallbackArg.store(nullptr);
    return 0;
}

NotifyCallback QN_RTCMonitorGetCallback(void **Arg)
{
    if (Arg != nullptr)
        *Arg = s_CallbackArg.load();
    return s_Callback.load();
}
