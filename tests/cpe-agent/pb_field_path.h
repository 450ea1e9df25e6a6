// A decoded message read the way the controller reads it: a scalar reached by a dotted path of
// the schema's field names ("lttTraffic.tunnelLimitFails", "connInterface.rxBytes"; "[i]" picks
// an element of a repeated message field), and the paths of every scalar a message carries.
// Record-to-message tests fill each field of a record with its own value and look for each at
// its path, so a field read at the wrong place or put into the wrong field shows by name.
#ifndef QN_TEST_PB_FIELD_PATH_H
#define QN_TEST_PB_FIELD_PATH_H

#include <protobuf-c/protobuf-c.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

namespace qnagenttest {

// Whether an optional or oneof field is present (required and repeated fields always are).
inline bool PbFieldPresent(const ProtobufCMessage *Msg, const ProtobufCFieldDescriptor *F)
{
    const uint8_t *base = reinterpret_cast<const uint8_t *>(Msg);
    if (F->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
        uint32_t c;
        memcpy(&c, base + F->quantifier_offset, sizeof(c));
        return c == F->id;
    }
    if (F->label != PROTOBUF_C_LABEL_OPTIONAL)
        return true;
    if (F->type == PROTOBUF_C_TYPE_MESSAGE || F->type == PROTOBUF_C_TYPE_STRING) {
        const void *p;
        memcpy(&p, base + F->offset, sizeof(p));
        return p != nullptr;
    }
    protobuf_c_boolean has;
    memcpy(&has, base + F->quantifier_offset, sizeof(has));
    return has != 0;
}

// The scalar as an unsigned 64-bit value (signed ones sign-extended, bools 0 or 1).
inline uint64_t PbScalarAt(const void *P, ProtobufCType Type)
{
    switch (Type) {
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_SFIXED64: {
        uint64_t v;
        memcpy(&v, P, sizeof(v));
        return v;
    }
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_ENUM: {
        int32_t v;
        memcpy(&v, P, sizeof(v));
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    case PROTOBUF_C_TYPE_BOOL: {
        protobuf_c_boolean v;
        memcpy(&v, P, sizeof(v));
        return v != 0;
    }
    default: {
        uint32_t v;
        memcpy(&v, P, sizeof(v));
        return v;
    }
    }
}

// The bytes one element of a repeated field of this type takes in its array.
inline size_t PbElementSize(ProtobufCType Type)
{
    switch (Type) {
    case PROTOBUF_C_TYPE_MESSAGE:
    case PROTOBUF_C_TYPE_STRING:
        return sizeof(void *);
    case PROTOBUF_C_TYPE_BYTES:
        return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_DOUBLE:
        return 8;
    case PROTOBUF_C_TYPE_BOOL:
        return sizeof(protobuf_c_boolean);
    default:
        return 4;
    }
}

// The field at Path. Scalars come out in *Value, strings in *Text; false when a step is absent
// or does not name a field.
inline bool PbFieldAt(const ProtobufCMessage *Msg, const std::string &Path, uint64_t *Value,
                      std::string *Text = nullptr)
{
    size_t dot = Path.find('.');
    std::string step = Path.substr(0, dot);
    size_t index = 0;
    bool indexed = false;
    const size_t br = step.find('[');
    if (br != std::string::npos) {
        index = strtoul(step.c_str() + br + 1, nullptr, 10);
        indexed = true;
        step.resize(br);
    }
    const ProtobufCFieldDescriptor *f = protobuf_c_message_descriptor_get_field_by_name(Msg->descriptor, step.c_str());
    if (f == nullptr || !PbFieldPresent(Msg, f))
        return false;
    const uint8_t *at = reinterpret_cast<const uint8_t *>(Msg) + f->offset;
    if (f->label == PROTOBUF_C_LABEL_REPEATED) {
        size_t n;
        memcpy(&n, reinterpret_cast<const uint8_t *>(Msg) + f->quantifier_offset, sizeof(n));
        if (!indexed || index >= n)
            return false;
        const uint8_t *arr;
        memcpy(&arr, at, sizeof(arr));
        at = arr + index * PbElementSize(f->type);
    } else if (indexed) {
        return false;
    }
    if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
        const ProtobufCMessage *sub;
        memcpy(&sub, at, sizeof(sub));
        if (sub == nullptr || dot == std::string::npos)
            return false;
        return PbFieldAt(sub, Path.substr(dot + 1), Value, Text);
    }
    if (dot != std::string::npos)
        return false;
    if (f->type == PROTOBUF_C_TYPE_STRING) {
        const char *s;
        memcpy(&s, at, sizeof(s));
        if (Text != nullptr)
            *Text = s != nullptr ? s : "";
        return s != nullptr;
    }
    if (f->type == PROTOBUF_C_TYPE_BYTES) {
        ProtobufCBinaryData b;
        memcpy(&b, at, sizeof(b));
        if (Text != nullptr)
            Text->assign(reinterpret_cast<const char *>(b.data), b.len);
        return true;
    }
    *Value = PbScalarAt(at, f->type);
    return true;
}

// The paths of every present scalar, string and bytes field under Msg (repeated messages with
// their "[i]"), with Prefix before each.
inline void PbPresentPaths(const ProtobufCMessage *Msg, const std::string &Prefix, std::set<std::string> *Out)
{
    const ProtobufCMessageDescriptor *d = Msg->descriptor;
    for (unsigned i = 0; i < d->n_fields; i++) {
        const ProtobufCFieldDescriptor *f = &d->fields[i];
        if (!PbFieldPresent(Msg, f))
            continue;
        const uint8_t *at = reinterpret_cast<const uint8_t *>(Msg) + f->offset;
        const std::string name = Prefix + f->name;
        if (f->label == PROTOBUF_C_LABEL_REPEATED) {
            size_t n;
            memcpy(&n, reinterpret_cast<const uint8_t *>(Msg) + f->quantifier_offset, sizeof(n));
            if (f->type != PROTOBUF_C_TYPE_MESSAGE) {
                for (size_t k = 0; k < n; k++)
                    Out->insert(name + "[" + std::to_string(k) + "]");
                continue;
            }
            const ProtobufCMessage *const *arr;
            memcpy(&arr, at, sizeof(arr));
            for (size_t k = 0; k < n; k++)
                PbPresentPaths(arr[k], name + "[" + std::to_string(k) + "].", Out);
            continue;
        }
        if (f->type == PROTOBUF_C_TYPE_MESSAGE) {
            const ProtobufCMessage *sub;
            memcpy(&sub, at, sizeof(sub));
            PbPresentPaths(sub, name + ".", Out);
            continue;
        }
        Out->insert(name);
    }
}

} // namespace qnagenttest

#endif
