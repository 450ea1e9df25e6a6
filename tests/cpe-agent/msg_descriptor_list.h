// Every message descriptor of the generated controller message codec (map entries included),
// listed at build time from the generated header.
#ifndef QN_TEST_MSG_DESCRIPTOR_LIST_H
#define QN_TEST_MSG_DESCRIPTOR_LIST_H

#include <cstddef>

#include "quiltnetMsg.pb-c.h"

extern const ProtobufCMessageDescriptor *const QnTestAllDescriptors[];
extern const size_t QnTestAllDescriptorCount;

// The descriptor of the message with that full name ("PayloadType", "EngineItem.ParamsEntry"),
// or NULL.
const ProtobufCMessageDescriptor *QnTestFindDescriptor(const char *name);

#endif
