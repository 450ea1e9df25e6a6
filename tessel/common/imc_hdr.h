// The two 16-byte frame headers of the IMC channel between the agent and the datapath. Both
// ends run on one host: every field is in host byte order. Reserved bytes are not written by
// the sender and are ignored by the receiver.
#ifndef QN_IMC_HDR_H
#define QN_IMC_HDR_H

#include <stddef.h>
#include <stdint.h>

#define QN_IMC_HDR_LEN 16

// A request: the module's record or records follow (PayloadBytes of them).
typedef struct _QN_IMC_REQ_HDR {
    uint8_t Mod; // IMC module
    uint8_t Reserved1;
    uint16_t OpType; // operation within the module
    uint8_t Reserved2[4];
    uint64_t PayloadBytes; // bytes after the header
} QN_IMC_REQ_HDR;

// A reply: the reply data follows (PayloadBytes of it, often none).
typedef struct _QN_IMC_REPLY_HDR {
    int32_t RetCode; // 0 or a negative errno value, never positive
    uint8_t Reserved[4];
    uint64_t PayloadBytes;
} QN_IMC_REPLY_HDR;

static_assert(sizeof(QN_IMC_REQ_HDR) == QN_IMC_HDR_LEN, "IMC request header layout");
static_assert(offsetof(QN_IMC_REQ_HDR, OpType) == 2, "IMC request header layout");
static_assert(offsetof(QN_IMC_REQ_HDR, PayloadBytes) == 8, "IMC request header layout");
static_assert(sizeof(QN_IMC_REPLY_HDR) == QN_IMC_HDR_LEN, "IMC reply header layout");
static_assert(offsetof(QN_IMC_REPLY_HDR, PayloadBytes) == 8, "IMC reply header layout");

#endif
