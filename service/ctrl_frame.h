// The frame of the control sockets: u8 Flags, u8 Type, u16 Length (host byte order), then
// Length payload bytes, at most 16380, so a whole frame is at most 16384 bytes.
#ifndef QN_CTRL_FRAME_H
#define QN_CTRL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#define QN_CFG_TLV_HDR_LEN 4U
#define QN_CFG_TLV_PAYLOAD_MAX 16380U
#define QN_CFG_TLV_FRAME_MAX (QN_CFG_TLV_HDR_LEN + QN_CFG_TLV_PAYLOAD_MAX)

// Flags bits.
#define QN_CFG_TLV_FLAG_KEEP_OPEN 0x01U // keep the connection open after the reply
#define QN_CFG_TLV_FLAG_REQUEST 0x02U

// Types.
#define QN_CFG_TLV_TYPE_RESULT 1U // payload: a signed 32-bit result code, Length 4
#define QN_CFG_TLV_TYPE_STRING 2U // payload: a text, no terminating zero
#define QN_CFG_TLV_TYPE_IOCTL 3U  // a control request

typedef struct _QN_CFG_TLV {
    uint8_t Flags;
    uint8_t Type;
    uint16_t Length;
    uint8_t Payload[];
} QN_CFG_TLV;

static_assert(sizeof(QN_CFG_TLV) == QN_CFG_TLV_HDR_LEN, "control frame header layout");

typedef enum _QN_CFG_TLV_CHECK {
    QN_CFG_TLV_EMPTY = 0,    // nothing held
    QN_CFG_TLV_PARTIAL = 1,  // more bytes needed
    QN_CFG_TLV_COMPLETE = 2, // a whole frame is at the front
    QN_CFG_TLV_TOO_LONG = 3, // Length above 16380: error 90
} QN_CFG_TLV_CHECK;

// Looks at the bytes at the front of a receive buffer; for a complete frame *FrameLen is its
// whole size (header included). Reads nothing beyond Held bytes.
QN_CFG_TLV_CHECK QN_CfgTlvCheck(const uint8_t *Buf, size_t Held, size_t *FrameLen);
// Writes a frame header; the payload is the caller's.
void QN_CfgTlvPutHdr(uint8_t *Buf, uint8_t Flags, uint8_t Type, uint16_t Length);

#endif
