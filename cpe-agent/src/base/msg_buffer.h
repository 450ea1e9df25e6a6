// The controller message buffer: one allocation that carries a message from end to end. The
// field arena (1 MiB) holds the protobuf-c structures of a message being built; the wire area
// (1 MiB) holds the frame header and the packed envelope, as sent or as received. Freed buffers
// are kept for the next messages (a few of them), so a message touches only the pages it uses.
#ifndef QN_MSG_BUFFER_H
#define QN_MSG_BUFFER_H

#include <cstddef>
#include <cstdint>

#include "cpe-agent/src/base/msg_frame.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

#define QN_MSG_FIELD_ARENA_SIZE (1024u * 1024u)
#define QN_MSG_DATA_SIZE (1024u * 1024u)
// Pieces of the arena start on this boundary (the arena itself is maximally aligned) so that
// the protobuf-c structures placed in them are aligned for their 64-bit members and pointers.
#define QN_MSG_FIELD_ALIGN 8u
#define QN_MSG_BUSINESS_KEY_MAX 256u

typedef struct _QN_MSG {
    union _HEADER {
        QN_MSG_HEADER_V2 *HeaderV2;
        QN_MSG_HEADER_V3 *HeaderV3;
    } U;                  // the frame header: the start of Data
    PayloadType *Payload; // the envelope, placed in the arena
    uint32_t Pos;         // arena bytes handed out so far
    // Fields are placed at QN_MSG_FIELD_ALIGN; the message itself comes from the tagged allocator,
    // which guarantees 8 bytes.
    alignas(QN_MSG_FIELD_ALIGN) uint8_t Buffer[QN_MSG_FIELD_ARENA_SIZE]; // the field arena
    alignas(8) uint8_t Data[QN_MSG_DATA_SIZE];                           // header + packed envelope
    uint64_t Timestamp;                                                  // boot-clock ms of the first send
    uint32_t TransactionId;                                              // kept when the buffer is rebuilt for a reply
    int bResend;
} QN_MSG;

// A new message with its envelope and BaseType in the arena, or NULL.
QN_MSG *QN_AllocMsg(void);
// A blank buffer for a message to be received or built (QN_MsgInit done, its header start
// cleared; the arena clears what it hands out), kept or new; NULL when memory is short. Free
// it with QN_FreeMsg.
QN_MSG *QN_TakeMsgBuffer(void);
// Frees the kept buffers (before the comm client's memory module goes).
void QN_MsgBufferCacheDrain(void);
void QN_MsgInit(QN_MSG *PMsg);
// Reserves Len bytes of the message's field arena and returns them zeroed, or NULL (Pos
// unchanged) when they would run past its end.
void *QN_GetMsgFieldBuffer(QN_MSG *PMsg, size_t Len);
uint32_t QN_GetMsgBufferFreeSize(const QN_MSG *PMsg);
BOOL QN_MsgSpaceBufferIsEnough(const QN_MSG *PMsg, uint32_t NeedSize);
void QN_FreeMsg(QN_MSG *PMsg);
// Turns a received request into the skeleton of its reply (transaction id and business key
// kept): 0 or -75.
int QN_MsgReset(QN_MSG *PMsg, const char *BussinessKey);
int _QN_MsgResetBussinessKey(QN_MSG *PMsg, const char *Key, size_t KeyLen);
void QN_SetMsgNormalFlag(PayloadType *Payload, BOOL IsNormalMsg);
// The received envelope, or NULL for an unknown header, an empty or undecodable payload.
PayloadType *QN_UnpackMsgPayload(const QN_MSG *PMsg);
void QN_FreeUnpackMsgPayload(PayloadType *Payload);
uint64_t QN_GetTimeMs(void);
// The clock that ages messages (Timestamp and the send queue): milliseconds since boot, suspend
// included; setting the wall clock moves it neither back nor on.
uint64_t QN_GetMsgAgeMs(void);

// The received header's Type and transaction id (0 for an unknown header start).
BOOL QN_MsgHeaderIsV2(const QN_MSG *PMsg);
BOOL QN_MsgHeaderIsV3(const QN_MSG *PMsg);
void QN_MsgHeaderTypeAndId(const QN_MSG *PMsg, uint16_t *Type, uint32_t *TransactionId);

#endif
