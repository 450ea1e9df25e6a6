#include "cpe-agent/src/services/probe_object_hook.h"

#include <errno.h>

#include <atomic>

namespace {

std::atomic<QN_PRBC_MNGR_OBJECT_FN> s_Add{nullptr};
std::atomic<QN_PRBC_MNGR_OBJECT_FN> s_Del{nullptr};

} // namespace

void QN_PrbCMngrSetObjectHandlers(QN_PRBC_MNGR_OBJECT_FN Add, QN_PRBC_MNGR_OBJECT_FN Del)
{
    s_Add = Add;
    s_Del = Del;
}

QN_ERR_T QN_PrbCMngrHandOverAdd(const ProbeObject *ProbeObjectItem)
{
    QN_PRBC_MNGR_OBJECT_FN f = s_Add.load();
    return f != nullptr ? f(ProbeObjectItem) : -ENOSYS;
}

QN_ERR_T QN_PrbCMngrHandOverDel(const ProbeObject *ProbeObjectItem)
{
    QN_PRBC_MNGR_OBJECT_FN f = s_Del.load();
    return f != nullptr ? f(ProbeObjectItem) : -ENOSYS;
}
