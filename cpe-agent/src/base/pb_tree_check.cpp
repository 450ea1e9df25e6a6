#include "cpe-agent/src/base/pb_tree_check.h"

#include <cstdint>

bool QnPbTreeIsSound(const ProtobufCMessage *msg)
{
    if (msg == nullptr)
        return true;
    for (unsigned i = 0; i < msg->n_unknown_fields; i++) {
        if (msg->unknown_fields[i].tag == 0)
            return false;
    }
    const ProtobufCMessageDescriptor *d = msg->descriptor;
    const auto *base = reinterpret_cast<const uint8_t *>(msg);
    for (unsigned i = 0; i < d->n_fields; i++) {
        const ProtobufCFieldDescriptor *f = &d->fields[i];
        if (f->type != PROTOBUF_C_TYPE_MESSAGE)
            continue;
        if (f->label == PROTOBUF_C_LABEL_REPEATED) {
            size_t n = *reinterpret_cast<const size_t *>(base + f->quantifier_offset);
            ProtobufCMessage *const *elems = *reinterpret_cast<ProtobufCMessage *const *const *>(base + f->offset);
            for (size_t k = 0; k < n; k++) {
                if (!QnPbTreeIsSound(elems[k]))
                    return false;
            }
        } else if (!QnPbTreeIsSound(*reinterpret_cast<ProtobufCMessage *const *>(base + f->offset))) {
            return false;
        }
    }
    return true;
}
