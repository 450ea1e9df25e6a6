#include "cpe-agent/src/msg_buffer.h"

void *QN_GetMsgFieldBuffer(QN_MSG *PMsg, size_t Len)
{
    if (PMsg == nullptr)
        return nullptr;
    size_t start = (static_cast<size_t>(PMsg->Pos) + (QN_MSG_FIELD_ALIGN - 1)) & ~size_t(QN_MSG_FIELD_ALIGN - 1);
    if (start > QN_MSG_FIELD_ARENA_SIZE || Len > QN_MSG_FIELD_ARENA_SIZE - start)
        return nullptr;
    PMsg->Pos = static_cast<uint32_t>(start + Len);
    return PMsg->Buffer + start;
}
