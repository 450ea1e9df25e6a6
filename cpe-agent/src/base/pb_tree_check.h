// A check of a decoded message tree that the generated decoder leaves out.
#ifndef QN_PB_TREE_CHECK_H
#define QN_PB_TREE_CHECK_H

#include <protobuf-c/protobuf-c.h>

// False when some message of the tree holds an unknown field numbered 0. Field number 0 is
// invalid, but the decoder takes it as an unknown field when its key is written as a
// longer-than-needed varint; packed again, such a message comes out as bytes that no decoder
// reads, so a frame carrying one is refused as malformed.
bool QnPbTreeIsSound(const ProtobufCMessage *msg);

#endif
