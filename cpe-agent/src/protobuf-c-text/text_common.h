// Helpers shared by the printer and the reader of the text form: allocation through the
// caller's protobuf-c allocator (the system allocator when the caller passes none), wrap-free
// size arithmetic, and access to a message's members through its field descriptors.
#ifndef PROTOBUF_C_TEXT_COMMON_H
#define PROTOBUF_C_TEXT_COMMON_H

#include <stdint.h>
#include <stdlib.h>

#include <protobuf-c/protobuf-c.h>

namespace protobuf_c_text {

inline void *text_alloc(ProtobufCAllocator *allocator, size_t size)
{
    return allocator != nullptr ? allocator->alloc(allocator->allocator_data, size) : malloc(size);
}

inline void text_free(ProtobufCAllocator *allocator, void *pointer)
{
    if (pointer == nullptr)
        return;
    if (allocator != nullptr)
        allocator->free(allocator->allocator_data, pointer);
    else
        free(pointer);
}

// a + b and a * b that report a wrap instead of producing it.
inline bool size_add(size_t a, size_t b, size_t *out)
{
    return !__builtin_add_overflow(a, b, out);
}

inline bool size_mul(size_t a, size_t b, size_t *out)
{
    return !__builtin_mul_overflow(a, b, out);
}

template <typename T>
T &member_at(void *base, size_t offset)
{
    return *reinterpret_cast<T *>(static_cast<char *>(base) + offset);
}

template <typename T>
const T &member_at(const void *base, size_t offset)
{
    return *reinterpret_cast<const T *>(static_cast<const char *>(base) + offset);
}

// How many values of the field the message holds (0 = nothing to print), as the text form
// decides it: the trace line must leave out exactly what the text form leaves out.
size_t field_count(const ProtobufCMessage *m, const ProtobufCFieldDescriptor *f);

// Bytes one element of a repeated field of this type takes in its array.
inline size_t element_size(ProtobufCType type)
{
    switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
        return sizeof(uint32_t);
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
        return sizeof(uint64_t);
    case PROTOBUF_C_TYPE_FLOAT:
        return sizeof(float);
    case PROTOBUF_C_TYPE_DOUBLE:
        return sizeof(double);
    case PROTOBUF_C_TYPE_BOOL:
        return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_ENUM:
        return sizeof(int);
    case PROTOBUF_C_TYPE_STRING:
        return sizeof(char *);
    case PROTOBUF_C_TYPE_BYTES:
        return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE:
        return sizeof(ProtobufCMessage *);
    }
    return 0;
}

} // namespace protobuf_c_text

#endif
