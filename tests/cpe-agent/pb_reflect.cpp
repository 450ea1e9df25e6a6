#include "tests/cpe-agent/pb_reflect.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tests/cpe-agent/msg_descriptor_list.h"

namespace {

template <typename T>
T &At(void *msg, unsigned offset)
{
    return *reinterpret_cast<T *>(static_cast<uint8_t *>(msg) + offset);
}

template <typename T>
const T &At(const void *msg, unsigned offset)
{
    return *reinterpret_cast<const T *>(static_cast<const uint8_t *>(msg) + offset);
}

size_t ElementSize(ProtobufCType t)
{
    switch (t) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32:
    case PROTOBUF_C_TYPE_FLOAT:
    case PROTOBUF_C_TYPE_ENUM:
        return 4;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
        return 8;
    case PROTOBUF_C_TYPE_BOOL:
        return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
        return sizeof(char *);
    case PROTOBUF_C_TYPE_BYTES:
        return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE:
        return sizeof(ProtobufCMessage *);
    }
    return 0;
}

bool IsMapEntry(const ProtobufCMessageDescriptor *d)
{
    return std::strchr(d->name, '.') != nullptr;
}

// Writes one scalar element (every type but message) by the shared rule; false when the
// arena is full.
bool FillScalar(QN_MSG *arena, const ProtobufCFieldDescriptor *f, void *slot, unsigned number, int depth, unsigned k)
{
    const uint64_t v = uint64_t(number) * 1000 + uint64_t(depth) * 10 + k;
    switch (f->type) {
    case PROTOBUF_C_TYPE_UINT32:
        *static_cast<uint32_t *>(slot) = uint32_t(v);
        return true;
    case PROTOBUF_C_TYPE_UINT64:
        *static_cast<uint64_t *>(slot) = v + (uint64_t(1) << 40);
        return true;
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
        *static_cast<int32_t *>(slot) = -int32_t(v);
        return true;
    case PROTOBUF_C_TYPE_INT64:
        *static_cast<int64_t *>(slot) = -int64_t(v) - (int64_t(1) << 40);
        return true;
    case PROTOBUF_C_TYPE_BOOL:
        *static_cast<protobuf_c_boolean *>(slot) = (number + unsigned(depth) + k) % 2 == 1;
        return true;
    case PROTOBUF_C_TYPE_STRING: {
        char text[64];
        std::snprintf(text, sizeof text, "f%u.d%d.k%u", number, depth, k);
        char *s = QnArenaStrDup(arena, text);
        *static_cast<char **>(slot) = s;
        return s != nullptr;
    }
    case PROTOBUF_C_TYPE_BYTES: {
        uint8_t bytes[17];
        size_t n = number % 17 + 1;
        for (size_t i = 0; i < n; i++)
            bytes[i] = uint8_t((number + i) & 0xff);
        ProtobufCBinaryData b = QnArenaBytes(arena, bytes, n);
        *static_cast<ProtobufCBinaryData *>(slot) = b;
        return b.data != nullptr;
    }
    default:
        // The schema uses no other scalar type; the conformance test says so.
        return false;
    }
}

ProtobufCMessage *FillMapEntry(QN_MSG *arena, const ProtobufCMessageDescriptor *d, int depth)
{
    auto *entry = static_cast<ProtobufCMessage *>(QN_GetMsgFieldBuffer(arena, d->sizeof_message));
    if (entry == nullptr)
        return nullptr;
    d->message_init(entry);
    for (unsigned i = 0; i < d->n_fields; i++) {
        const ProtobufCFieldDescriptor *f = &d->fields[i];
        if (f->quantifier_offset != 0)
            At<protobuf_c_boolean>(entry, f->quantifier_offset) = 1;
        if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
            ProtobufCMessage *m =
                QnTestFill(arena, static_cast<const ProtobufCMessageDescriptor *>(f->descriptor), depth + 1);
            if (m == nullptr)
                return nullptr;
            At<ProtobufCMessage *>(entry, f->offset) = m;
        } else if (!FillScalar(arena, f, &At<uint8_t>(entry, f->offset), f->id, depth, 0)) {
            return nullptr;
        }
    }
    return entry;
}

std::string Scalar(const ProtobufCFieldDescriptor *f, const void *slot)
{
    char buf[64];
    switch (f->type) {
    case PROTOBUF_C_TYPE_UINT32:
        std::snprintf(buf, sizeof buf, "%" PRIu32, *static_cast<const uint32_t *>(slot));
        return buf;
    case PROTOBUF_C_TYPE_UINT64:
        std::snprintf(buf, sizeof buf, "%" PRIu64, *static_cast<const uint64_t *>(slot));
        return buf;
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
        std::snprintf(buf, sizeof buf, "%" PRId32, *static_cast<const int32_t *>(slot));
        return buf;
    case PROTOBUF_C_TYPE_INT64:
        std::snprintf(buf, sizeof buf, "%" PRId64, *static_cast<const int64_t *>(slot));
        return buf;
    case PROTOBUF_C_TYPE_BOOL:
        return *static_cast<const protobuf_c_boolean *>(slot) ? "true" : "false";
    case PROTOBUF_C_TYPE_STRING: {
        const char *s = *static_cast<char *const *>(slot);
        return s == nullptr ? "(null)" : "\"" + std::string(s) + "\"";
    }
    case PROTOBUF_C_TYPE_BYTES: {
        const auto &b = *static_cast<const ProtobufCBinaryData *>(slot);
        std::string out = "bytes[" + std::to_string(b.len) + "]";
        for (size_t i = 0; i < b.len; i++) {
            std::snprintf(buf, sizeof buf, "%02x", b.data[i]);
            out += buf;
        }
        return out;
    }
    default:
        return "?";
    }
}

std::string Diff(const ProtobufCMessage *a, const ProtobufCMessage *b, const std::string &path);

std::string DiffElement(const ProtobufCFieldDescriptor *f, const void *sa, const void *sb, const std::string &path)
{
    if (f->type == PROTOBUF_C_TYPE_MESSAGE)
        return Diff(*static_cast<ProtobufCMessage *const *>(sa), *static_cast<ProtobufCMessage *const *>(sb), path);
    std::string x = Scalar(f, sa), y = Scalar(f, sb);
    return x == y ? std::string() : path + ": " + x + " != " + y;
}

std::string Diff(const ProtobufCMessage *a, const ProtobufCMessage *b, const std::string &path)
{
    if (a == nullptr || b == nullptr)
        return (a == b) ? std::string() : path + ": present in one message only";
    const ProtobufCMessageDescriptor *d = a->descriptor;
    if (d != b->descriptor)
        return path + ": types differ (" + d->name + ", " + b->descriptor->name + ")";
    for (unsigned i = 0; i < d->n_fields; i++) {
        const ProtobufCFieldDescriptor *f = &d->fields[i];
        const std::string p = path + "." + f->name;
        if (f->label == PROTOBUF_C_LABEL_REPEATED) {
            size_t na = At<size_t>(a, f->quantifier_offset), nb = At<size_t>(b, f->quantifier_offset);
            if (na != nb)
                return p + ": " + std::to_string(na) + " != " + std::to_string(nb) + " elements";
            const auto *ea = At<const uint8_t *>(a, f->offset), *eb = At<const uint8_t *>(b, f->offset);
            for (size_t k = 0; k < na; k++) {
                std::string r = DiffElement(f, ea + k * ElementSize(f->type), eb + k * ElementSize(f->type),
                                            p + "[" + std::to_string(k) + "]");
                if (!r.empty())
                    return r;
            }
            continue;
        }
        if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->quantifier_offset != 0) {
            protobuf_c_boolean ha = At<protobuf_c_boolean>(a, f->quantifier_offset);
            protobuf_c_boolean hb = At<protobuf_c_boolean>(b, f->quantifier_offset);
            if (ha != hb)
                return p + ": present in one message only";
            if (!ha)
                continue;
        }
        std::string r = DiffElement(f, &At<uint8_t>(a, f->offset), &At<uint8_t>(b, f->offset), p);
        if (!r.empty())
            return r;
    }
    if (a->n_unknown_fields != b->n_unknown_fields)
        return path + ": unknown field counts differ";
    return std::string();
}

} // namespace

ProtobufCMessage *QnTestFill(QN_MSG *arena, const ProtobufCMessageDescriptor *d, int depth)
{
    auto *msg = static_cast<ProtobufCMessage *>(QN_GetMsgFieldBuffer(arena, d->sizeof_message));
    if (msg == nullptr)
        return nullptr;
    d->message_init(msg);
    for (unsigned i = 0; i < d->n_fields; i++) {
        const ProtobufCFieldDescriptor *f = &d->fields[i];
        if (f->label != PROTOBUF_C_LABEL_REQUIRED && depth >= kQnFillMaxDepth)
            continue;
        const auto *sub = static_cast<const ProtobufCMessageDescriptor *>(f->descriptor);
        if (f->label == PROTOBUF_C_LABEL_REPEATED) {
            const bool map = f->type == PROTOBUF_C_TYPE_MESSAGE && IsMapEntry(sub);
            const unsigned n = map ? 1 : 2;
            auto *elems = QnArenaArray<uint8_t>(arena, n * ElementSize(f->type));
            if (elems == nullptr)
                return nullptr;
            for (unsigned k = 0; k < n; k++) {
                void *slot = elems + k * ElementSize(f->type);
                if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
                    ProtobufCMessage *m = map ? FillMapEntry(arena, sub, depth + 1) : QnTestFill(arena, sub, depth + 1);
                    if (m == nullptr)
                        return nullptr;
                    *static_cast<ProtobufCMessage **>(slot) = m;
                } else if (!FillScalar(arena, f, slot, f->id, depth, k)) {
                    return nullptr;
                }
            }
            At<size_t>(msg, f->quantifier_offset) = n;
            At<uint8_t *>(msg, f->offset) = elems;
            continue;
        }
        if (f->label == PROTOBUF_C_LABEL_OPTIONAL && f->quantifier_offset != 0)
            At<protobuf_c_boolean>(msg, f->quantifier_offset) = 1;
        if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
            ProtobufCMessage *m = QnTestFill(arena, sub, depth + 1);
            if (m == nullptr)
                return nullptr;
            At<ProtobufCMessage *>(msg, f->offset) = m;
        } else if (!FillScalar(arena, f, &At<uint8_t>(msg, f->offset), f->id, depth, 0)) {
            return nullptr;
        }
    }
    return msg;
}

std::string QnTestDiff(const ProtobufCMessage *a, const ProtobufCMessage *b)
{
    return Diff(a, b, a != nullptr ? a->descriptor->name : "(null)");
}

std::string QnTestPack(const ProtobufCMessage *msg)
{
    std::string out(protobuf_c_message_get_packed_size(msg), '\0');
    size_t n = protobuf_c_message_pack(msg, reinterpret_cast<uint8_t *>(&out[0]));
    out.resize(n);
    return out;
}

const ProtobufCMessageDescriptor *QnTestFindDescriptor(const char *name)
{
    for (size_t i = 0; i < QnTestAllDescriptorCount; i++) {
        if (std::strcmp(QnTestAllDescriptors[i]->name, name) == 0)
            return QnTestAllDescriptors[i];
    }
    return nullptr;
}
