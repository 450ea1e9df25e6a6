#include "tessel/common/qn_flex_msg.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_mem.h"

namespace {

int sg_FlexMsgMemId = -1;
int sg_FlexMsgInitCount = 0;
// The reference count is also taken by threads that open a flex log, not only at start-up.
QN_MUTEX_T sg_FlexMsgInitLock = QN_MUTEX_INITIALIZER;

int MemId()
{
    return __atomic_load_n(&sg_FlexMsgMemId, __ATOMIC_ACQUIRE);
}

} // namespace

int QN_FlexMsgInit(void)
{
    QN_MutexGuard guard(&sg_FlexMsgInitLock);
    if (MemId() < 0) {
        int id = QN_MemModRegister("FlexMsg", sizeof("FlexMsg") - 1);
        if (id < 0) {
            QN_FileLog("<QNLog:Error:Failed to register %s memory!\n", "FlexMsg");
            return -ENOMEM;
        }
        __atomic_store_n(&sg_FlexMsgMemId, id, __ATOMIC_RELEASE);
    }
    sg_FlexMsgInitCount++;
    return 0;
}

void QN_FlexMsgRelease(void)
{
    QN_MutexGuard guard(&sg_FlexMsgInitLock);
    int id = MemId();
    if (id < 0)
        return;
    if (--sg_FlexMsgInitCount > 0)
        return;
    sg_FlexMsgInitCount = 0;
    QN_MemModUnRegister(id);
    __atomic_store_n(&sg_FlexMsgMemId, -1, __ATOMIC_RELEASE);
}

QN_FLEXIBLE_MSG *QN_FlexMsgAlloc(void)
{
    int id = MemId();
    auto *msg = static_cast<QN_FLEXIBLE_MSG *>(QN_VmemAlloc(id, sizeof(QN_FLEXIBLE_MSG)));
    char *buf = msg != nullptr ? static_cast<char *>(QN_VmemAlloc(id, QN_FLEX_MSG_INIT_SIZE)) : nullptr;
    if (msg == nullptr || buf == nullptr) {
        QN_FileLog("<QNLog:Error:_QN_ImcConfClientThread alloc memory failed\n");
        if (msg != nullptr)
            QN_VmemFree(id, msg);
        return nullptr;
    }
    msg->Size = QN_FLEX_MSG_INIT_SIZE;
    msg->Pos = 0;
    msg->FlexBuf = buf;
    QN_InitListHead(&msg->List);
    return msg;
}

void QN_FlexMsgFree(QN_FLEXIBLE_MSG *FlexMsg)
{
    if (FlexMsg == nullptr)
        return;
    int id = MemId();
    if (FlexMsg->FlexBuf != nullptr)
        QN_VmemFree(id, FlexMsg->FlexBuf);
    QN_VmemFree(id, FlexMsg);
}

char *QN_FlexMsgAllocData(QN_FLEXIBLE_MSG *FlexMsg)
{
    char *buf = static_cast<char *>(QN_VmemAlloc(MemId(), QN_FLEX_MSG_INIT_SIZE));
    if (buf == nullptr) {
        QN_FileLog("<QNLog:Error:_QN_ImcConfClientThread alloc memory failed\n");
        FlexMsg->FlexBuf = nullptr;
        return nullptr;
    }
    FlexMsg->FlexBuf = buf;
    FlexMsg->Size = QN_FLEX_MSG_INIT_SIZE;
    FlexMsg->Pos = 0;
    return buf;
}

char *QN_FlexMsgReallocData(QN_FLEXIBLE_MSG *FlexMsg, size_t NewSize)
{
    char *buf = static_cast<char *>(QN_VmemRealloc(MemId(), FlexMsg->FlexBuf, NewSize, FlexMsg->Size));
    if (buf == nullptr) {
        QN_FileLog("<QNLog:Error:_QN_ImcConfClientThread realloc memory failed\n");
        return nullptr;
    }
    FlexMsg->FlexBuf = buf;
    FlexMsg->Size = NewSize;
    if (FlexMsg->Pos > NewSize)
        FlexMsg->Pos = NewSize;
    return buf;
}

BOOL QN_FlexMsgDataEnoughSpace(const QN_FLEXIBLE_MSG *FlexMsg, size_t Size)
{
    // Pos <= Size always holds, so the room left never wraps.
    return Size <= FlexMsg->Size - FlexMsg->Pos;
}

BOOL QN_FlexMsgDataMaybePull(QN_FLEXIBLE_MSG *FlexMsg, size_t Size)
{
    if (QN_FlexMsgDataEnoughSpace(FlexMsg, Size))
        return TRUE;
    if (Size > SIZE_MAX - FlexMsg->Pos)
        return FALSE;
    size_t needed = FlexMsg->Pos + Size;
    size_t grown = FlexMsg->Size <= SIZE_MAX - QN_FLEX_MSG_INIT_SIZE ? FlexMsg->Size + QN_FLEX_MSG_INIT_SIZE : SIZE_MAX;
    return QN_FlexMsgReallocData(FlexMsg, grown > needed ? grown : needed) != nullptr;
}

void QN_FlexMsgUnsafeSetData(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size)
{
    memcpy(FlexMsg->FlexBuf + FlexMsg->Pos, Data, Size);
    FlexMsg->Pos += Size;
}

int QN_FlexMsgSafeSetData(QN_FLEXIBLE_MSG *FlexMsg, const void *Data, size_t Size)
{
    if (!QN_FlexMsgDataMaybePull(FlexMsg, Size))
        return -ENOMEM;
    QN_FlexMsgUnsafeSetData(FlexMsg, Data, Size);
    return 0;
}

int QN_FlexMsgSetFormatDataWithVaList(QN_FLEXIBLE_MSG *FlexMsg, const char *Format, va_list Args)
{
    for (;;) {
        if (FlexMsg->FlexBuf == nullptr)
            return -ENOMEM;
        size_t room = FlexMsg->Size - FlexMsg->Pos;
        va_list copy;
        va_copy(copy, Args);
        int n = vsnprintf(FlexMsg->FlexBuf + FlexMsg->Pos, room, Format, copy);
        va_end(copy);
        if (n < 0) {
            QN_FileLog("<QNLog:Error:vsnprintf failed %d\n", n);
            return n;
        }
        if (static_cast<size_t>(n) < room) {
            FlexMsg->Pos += static_cast<size_t>(n);
            return 0;
        }
        if (FlexMsg->Size > SIZE_MAX / 2)
            return -ENOMEM;
        if (QN_FlexMsgReallocData(FlexMsg, FlexMsg->Size * 2) == nullptr)
            return -ENOMEM;
        QN_FileLog("<QNLog:Debug:realloc maxSize: %zd, pos : %zd\n", static_cast<ssize_t>(FlexMsg->Size),
                   static_cast<ssize_t>(FlexMsg->Pos));
    }
}

int QN_FlexMsgSetFormatData(QN_FLEXIBLE_MSG *FlexMsg, const char *Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    int ret = QN_FlexMsgSetFormatDataWithVaList(FlexMsg, Format, ap);
    va_end(ap);
    return ret;
}
