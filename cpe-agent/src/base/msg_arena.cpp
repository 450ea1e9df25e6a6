#include "cpe-agent/src/base/msg_arena.h"

namespace {

void *ArenaAlloc(void *allocator_data, size_t size)
{
    return QN_GetMsgFieldBuffer(static_cast<QN_MSG *>(allocator_data), size);
}

void ArenaFree(void *, void *)
{
    // Pieces go back with the whole message.
}

} // namespace

ProtobufCAllocator QN_MsgArenaAllocator(QN_MSG *PMsg)
{
    ProtobufCAllocator a;
    a.alloc = ArenaAlloc;
    a.free = ArenaFree;
    a.allocator_data = PMsg;
    return a;
}

size_t QN_MsgArenaFree(const QN_MSG *PMsg)
{
    if (PMsg == nullptr || PMsg->Pos >= QN_MSG_FIELD_ARENA_SIZE)
        return 0;
    return QN_MSG_FIELD_ARENA_SIZE - PMsg->Pos;
}

char *QnArenaStrDup(QN_MSG *msg, const char *s, size_t len)
{
    if (s == nullptr || len >= QN_MSG_FIELD_ARENA_SIZE)
        return nullptr;
    char *p = static_cast<char *>(QN_GetMsgFieldBuffer(msg, len + 1));
    if (p != nullptr) {
        std::memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

char *QnArenaStrDup(QN_MSG *msg, const char *s)
{
    return s == nullptr ? nullptr : QnArenaStrDup(msg, s, std::strlen(s));
}

ProtobufCBinaryData QnArenaBytes(QN_MSG *msg, const void *data, size_t len)
{
    ProtobufCBinaryData b{0, nullptr};
    if (len == 0 || data == nullptr)
        return b;
    auto *p = static_cast<uint8_t *>(QN_GetMsgFieldBuffer(msg, len));
    if (p != nullptr) {
        std::memcpy(p, data, len);
        b.len = len;
        b.data = p;
    }
    return b;
}
