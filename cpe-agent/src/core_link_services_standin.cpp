#include "cpe-agent/src/core_link_services.h"

#include <errno.h>
#include <atomic>

#include "tessel/common/qn_mem.h"

namespace {

std::atomic<int> s_AgentMemModId{-1};
std::atomic<BOOL> s_DbTransOps{FALSE};

int AgentMemModId()
{
    int id = s_AgentMemModId.load(std::memory_order_acquire);
    if (id >= 0 && QN_MemIsModRegistered(id))
        return id;
    QN_AgentMemModuleRegister();
    return s_AgentMemModId.load(std::memory_order_acquire);
}

} // namespace

int QN_AgentMemModuleRegister(void)
{
    int id = QN_MemModRegister("AGENT", sizeof("AGENT") - 1);
    if (id < 0)
        return -EINVAL;
    s_AgentMemModId.store(id, std::memory_order_release);
    return 0;
}

void *QN_AgentMemZeroAlloc(size_t Size)
{
    int id = AgentMemModId();
    if (id < 0)
        return nullptr;
    return QN_MemZeroAlloc_NoTrace(id, Size, 0);
}

void QN_AgentMemFree(void *Block)
{
    if (Block == nullptr)
        return;
    QN_MemFree_NoTrace(s_AgentMemModId.load(std::memory_order_acquire), Block);
}

void QN_AgentSetDbTransOps(void)
{
    s_DbTransOps.store(TRUE);
}

BOOL QN_AgentDbTransOpsInstalled(void)
{
    return s_DbTransOps.load();
}
