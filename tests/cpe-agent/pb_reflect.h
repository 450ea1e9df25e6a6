// Descriptor-driven helpers for the codec tests: fill any message of the schema with values
// derived from its field numbers, and compare two decoded messages field by field.
//
// The fill rule is shared with golden_frames.py, which builds the same messages with
// Python's protobuf runtime, so that both encoders can be checked against each other:
//   - depth 0 is the message itself; a field is set when it is required or when the depth of
//     its message is below kQnFillMaxDepth;
//   - repeated fields get 2 elements (k = 0, 1), map fields 1 entry;
//   - with v = number * 1000 + depth * 10 + k: uint32 v, uint64 v + 2^40, int32 and sint32 -v,
//     int64 -v - 2^40, bool (number + depth + k) odd, string "f<number>.d<depth>.k<k>",
//     bytes (number % 17) + 1 bytes counting up from number & 0xff;
//   - a message field is filled at depth + 1; a map entry's key and value use numbers 1 and 2
//     at depth + 1, and a message value is filled at depth + 2.
#ifndef QN_TEST_PB_REFLECT_H
#define QN_TEST_PB_REFLECT_H

#include <string>

#include "cpe-agent/src/base/msg_arena.h"

constexpr int kQnFillMaxDepth = 2;

// A message of the given type filled by the rule above, placed in the arena; NULL when the
// arena is full.
ProtobufCMessage *QnTestFill(QN_MSG *arena, const ProtobufCMessageDescriptor *desc, int depth = 0);

// Empty when a and b hold the same fields and values, else the path of the first difference.
std::string QnTestDiff(const ProtobufCMessage *a, const ProtobufCMessage *b);

// The message packed into a byte string.
std::string QnTestPack(const ProtobufCMessage *msg);

#endif
