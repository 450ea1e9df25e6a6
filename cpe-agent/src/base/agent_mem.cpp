#include "cpe-agent/src/base/agent_mem.h"

#include <errno.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

std::atomic<int32_t> g_AgentModID{-1};

namespace {

// Id of the comm client's memory module "COMMU_CLIENT" (its log module is "CommClient"); -1
// while it is not registered.
std::atomic<int> s_CommMemModId{-1};

} // namespace

int32_t QN_AgentMemModuleRegister(void)
{
    int32_t id = QN_MemModRegister("AGENT", sizeof("AGENT") - 1);
    if (id < 0)
        return -EINVAL;
    g_AgentModID.store(id);
    return 0;
}

void QN_AgentMemModuleUnregister(void)
{
    int32_t id = g_AgentModID.exchange(-1);
    if (id != -1)
        QN_MemModUnRegister(id);
}

void *QN_AgentMemAlloc(const size_t Size)
{
    int32_t id = g_AgentModID.load();
    if (id < 0)
        return nullptr;
    return QN_MemAlloc_NoTrace(id, Size, 0);
}

void *QN_AgentMemZeroAlloc(const size_t Size)
{
    int32_t id = g_AgentModID.load();
    if (id < 0)
        return nullptr;
    return QN_MemZeroAlloc_NoTrace(id, Size, 0);
}

void *QN_AgentMemRealloc(void *Ptr, const size_t Size)
{
    int32_t id = g_AgentModID.load();
    if (id < 0 || Size > UINT32_MAX)
        return nullptr;
    return QN_MemRealloc(id, Ptr, Size, 0);
}

void QN_AgentMemFree(void *Ptr)
{
    if (Ptr == nullptr)
        return;
    QN_MemFree_NoTrace(g_AgentModID.load(), Ptr);
}

QN_ERR_T QN_AgentMemGetUsage(char *Usage, size_t UsageSize)
{
    if (Usage == nullptr || UsageSize == 0)
        return -EINVAL;
    QN_USEAGE_INFO info = {};
    QN_MemGetUsage(g_AgentModID.load(), &info);
    uint32_t len = QN_SNPrintf(Usage, static_cast<uint32_t>(UsageSize), "[MEMINFO]%s:Counter=%d,Size=%d\n", info.Name,
                               static_cast<int>(info.MemCounter), static_cast<int>(info.MemUsage));
    return len >= UsageSize ? -EOVERFLOW : 0;
}

int QN_CommClientMemModuleRegister(void)
{
    int id = QN_MemModRegister("COMMU_CLIENT", sizeof("COMMU_CLIENT") - 1);
    if (id < 0)
        return -EINVAL;
    s_CommMemModId.store(id);
    return 0;
}

void QN_CommClientMemModuleUnregister(void)
{
    // Kept message buffers are the module's blocks: they go back before it does.
    QN_MsgBufferCacheDrain();
    int id = s_CommMemModId.exchange(-1);
    if (id >= 0)
        QN_MemModUnRegister(id);
}

void *QN_CommClientMemAlloc(size_t Size)
{
    int id = s_CommMemModId.load();
    return id < 0 ? nullptr : QN_MemAlloc_NoTrace(id, Size, 0);
}

BOOL QN_CommClientMemIsRegistered(void)
{
    return s_CommMemModId.load() >= 0 ? TRUE : FALSE;
}

void QN_CommClientMemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(s_CommMemModId.load(), Ptr);
}

QN_ERR_T QN_CommClientMemGetUsage(char *Usage, size_t UsageSize)
{
    QN_USEAGE_INFO info = {};
    QN_MemGetUsage(s_CommMemModId.load(), &info);
    uint32_t n = QN_SNPrintf(Usage, static_cast<uint32_t>(UsageSize), "[MEMINFO]%s:Counter=%d,Size=%d\n", info.Name,
                             static_cast<int>(info.MemCounter), static_cast<int>(info.MemUsage));
    return n >= UsageSize ? -EOVERFLOW : 0;
}
