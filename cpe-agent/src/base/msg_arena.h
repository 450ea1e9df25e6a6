// The field arena of a controller message as a protobuf-c allocator, and small helpers that
// place the structures of a message being built in it. Every piece comes from
// QN_GetMsgFieldBuffer and is released only with the whole message, so freeing through the
// allocator does nothing.
#ifndef QN_MSG_ARENA_H
#define QN_MSG_ARENA_H

#include <cstring>

#include "cpe-agent/src/base/msg_buffer.h"

// An allocator that serves PMsg's field arena. It refers to the message, which must outlive
// every tree unpacked with it; an unpack that runs out of arena returns NULL.
ProtobufCAllocator QN_MsgArenaAllocator(QN_MSG *PMsg);

// Bytes of the arena still free.
size_t QN_MsgArenaFree(const QN_MSG *PMsg);

// A structure of type T taken from the arena and initialised with its generated __init
// (descriptor set, fields cleared, declared defaults applied); NULL when the arena is full.
template <typename T>
T *QnArenaNew(QN_MSG *msg, void (*init)(T *))
{
    T *p = static_cast<T *>(QN_GetMsgFieldBuffer(msg, sizeof(T)));
    if (p != nullptr)
        init(p);
    return p;
}

// An array of n elements of T taken from the arena and zeroed; NULL when the arena is full.
template <typename T>
T *QnArenaArray(QN_MSG *msg, size_t n)
{
    if (n > QN_MSG_FIELD_ARENA_SIZE / sizeof(T))
        return nullptr;
    T *p = static_cast<T *>(QN_GetMsgFieldBuffer(msg, n * sizeof(T)));
    if (p != nullptr)
        std::memset(static_cast<void *>(p), 0, n * sizeof(T));
    return p;
}

// A copy of the first len bytes of s with a terminating NUL, in the arena; NULL when full.
char *QnArenaStrDup(QN_MSG *msg, const char *s, size_t len);
char *QnArenaStrDup(QN_MSG *msg, const char *s);

// A copy of len bytes as a protobuf-c bytes value in the arena; {0, NULL} when full.
ProtobufCBinaryData QnArenaBytes(QN_MSG *msg, const void *data, size_t len);

#endif
