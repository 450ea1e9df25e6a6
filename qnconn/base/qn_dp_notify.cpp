// Every datapath event or report for the agent leaves here: first to the in-process function
// the service host installed, then to the dispatch notify clients.
#include "qnconn/base/dp_notify.h"

#include "tessel/common/dispatch_server.h"

namespace {

QN_DIRECT_NOTIFY_FUNC s_DirectNotifyFunc = nullptr;

} // namespace

void QN_DirectNotifyFuncSet(QN_DIRECT_NOTIFY_FUNC Func)
{
    __atomic_store_n(&s_DirectNotifyFunc, Func, __ATOMIC_RELEASE);
}

int QN_DpNotify(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    QN_DIRECT_NOTIFY_FUNC func = __atomic_load_n(&s_DirectNotifyFunc, __ATOMIC_ACQUIRE);
    if (func != nullptr)
        func(Module, Type, Info, Size);
    return QN_DispatchNotify(Module, Type, Info, Size);
}

int QN_DpNotifyRoot(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    QN_DIRECT_NOTIFY_FUNC func = __atomic_load_n(&s_DirectNotifyFunc, __ATOMIC_ACQUIRE);
    if (func != nullptr)
        func(Module, Type, Info, Size);
    return QN_DispatchNotifyRoot(Module, Type, Info, Size);
}
