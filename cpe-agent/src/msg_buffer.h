// The controller message buffer, reduced to what the schema codec needs so far: the 1 MiB field
// arena with its allocation position, the envelope, the transaction id and the frame header
// pointer. The agent core completes it (wire area, time stamp, resend flag, allocation and
// reset) and replaces this file.
#ifndef QN_MSG_BUFFER_H
#define QN_MSG_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "quiltnetMsg.pb-c.h"

#define QN_MSG_FIELD_ARENA_SIZE (1024u * 1024u)

// Pieces of the arena start on this boundary (the arena itself is maximally aligned) so that
// the protobuf-c structures placed in them are aligned for their 64-bit members and pointers.
#define QN_MSG_FIELD_ALIGN 8u

typedef struct _QN_MSG_HEADER_V2 QN_MSG_HEADER_V2;
typedef struct _QN_MSG_HEADER_V3 QN_MSG_HEADER_V3;

typedef struct _QN_MSG {
    union _HEADER {
        QN_MSG_HEADER_V2 *HeaderV2;
        QN_MSG_HEADER_V3 *HeaderV3;
    } U;                                                               // the frame header of the message
    PayloadType *Payload;                                              // the envelope, placed in the arena
    uint32_t Pos;                                                      // arena bytes handed out so far
    alignas(std::max_align_t) uint8_t Buffer[QN_MSG_FIELD_ARENA_SIZE]; // the field arena
    uint32_t TransactionId;                                            // kept when the buffer is rebuilt for a reply
} QN_MSG;

// Reserves Len bytes of the message's field arena and returns them, or NULL (Pos unchanged)
// when they would run past its end. The bytes are not cleared: a message buffer is zeroed
// as a whole when it is made.
void *QN_GetMsgFieldBuffer(QN_MSG *PMsg, size_t Len);

#endif
