// Owning handles for messages decoded with the generated __unpack: a std::unique_ptr whose
// deleter calls the message's generated __free_unpacked with the allocator that decoded it.
//
//   auto env = QnUnpackPayloadType(bytes, len);          // default allocator
//   if (!env) { ...malformed or a required field missing... }
//   env->msgbase->configure ...
//
// With an arena allocator the allocator (and its message buffer) must outlive the handle.
#ifndef QN_PB_UNPACKED_H
#define QN_PB_UNPACKED_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cpe-agent/src/base/pb_tree_check.h"
#include "quiltnetMsg.pb-c.h"

template <typename T, void (*FreeFn)(T *, ProtobufCAllocator *)>
struct QnPbFree {
    ProtobufCAllocator *Allocator = nullptr;
    void operator()(T *msg) const noexcept { FreeFn(msg, Allocator); }
};

template <typename T, void (*FreeFn)(T *, ProtobufCAllocator *)>
using QnPbPtr = std::unique_ptr<T, QnPbFree<T, FreeFn>>;

// Decodes len bytes as T; an empty handle when they are malformed (QnPbTreeIsSound included)
// or lack a required field.
template <typename T, T *(*UnpackFn)(ProtobufCAllocator *, size_t, const uint8_t *),
          void (*FreeFn)(T *, ProtobufCAllocator *)>
QnPbPtr<T, FreeFn> QnPbUnpack(const uint8_t *data, size_t len, ProtobufCAllocator *allocator = nullptr)
{
    QnPbPtr<T, FreeFn> msg(nullptr, QnPbFree<T, FreeFn>{allocator});
    if (data == nullptr && len != 0)
        return msg;
    msg.reset(UnpackFn(allocator, len, data));
    if (msg && !QnPbTreeIsSound(&msg->base))
        msg.reset();
    return msg;
}

// The two messages the agent decodes on their own: the envelope of every frame and a single
// configuration task handed to the message worker.
using QnPayloadTypePtr = QnPbPtr<PayloadType, payload_type__free_unpacked>;
using QnBaseConfigurePtr = QnPbPtr<BaseConfigureO2C, base_configure__o2_c__free_unpacked>;

inline QnPayloadTypePtr QnUnpackPayloadType(const uint8_t *data, size_t len, ProtobufCAllocator *allocator = nullptr)
{
    return QnPbUnpack<PayloadType, payload_type__unpack, payload_type__free_unpacked>(data, len, allocator);
}

inline QnBaseConfigurePtr QnUnpackBaseConfigure(const uint8_t *data, size_t len,
                                                ProtobufCAllocator *allocator = nullptr)
{
    return QnPbUnpack<BaseConfigureO2C, base_configure__o2_c__unpack, base_configure__o2_c__free_unpacked>(data, len,
                                                                                                           allocator);
}

#endif
