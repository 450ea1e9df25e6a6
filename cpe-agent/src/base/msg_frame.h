// The two frame headers of the controller link: V3 (24 bytes, TLS transport, checksummed) and
// V2 (20 bytes, enciphered with the payload by the legacy transport). Big-endian on the wire,
// host order in the message buffer.
#ifndef QN_MSG_FRAME_H
#define QN_MSG_FRAME_H

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
typedef struct _QN_MSG_HEADER_V3 {
    uint8_t Version; // 0x30
    uint8_t _Reserved;
    uint16_t Checksum;
    uint32_t CustomerId;
    uint32_t ClientId;
    uint16_t OrchId;
    uint16_t Type;
    uint32_t Len; // payload bytes behind the header
    uint32_t TransactionId;
} QN_MSG_HEADER_V3;

typedef struct _QN_MSG_HEADER_V2 {
    uint16_t VerMagic; // 202
    uint16_t OrchId;
    uint32_t CustomerId;
    uint16_t ClientId;
    uint16_t Type;
    uint32_t Len;
    uint32_t TransactionId;
} QN_MSG_HEADER_V2;
#pragma pack(pop)
static_assert(sizeof(QN_MSG_HEADER_V3) == 24, "V3 header");
static_assert(sizeof(QN_MSG_HEADER_V2) == 20, "V2 header");
static_assert(offsetof(QN_MSG_HEADER_V3, OrchId) == 12 && offsetof(QN_MSG_HEADER_V3, Len) == 16, "V3 layout");
static_assert(offsetof(QN_MSG_HEADER_V2, ClientId) == 8 && offsetof(QN_MSG_HEADER_V2, Len) == 12, "V2 layout");

#define QN_MSG_HEADER_V3_VERSION 0x30
#define QN_MSG_HEADER_V2_MAGIC 202
// Header and payload of one frame together.
#define QN_MSG_FRAME_MAX (1024u * 1024u)
// The largest payload of a legacy frame: enciphered into whole DES blocks ((n / 8 + 1) * 8 bytes)
// behind the 24-byte enciphered header, it must still fit the 1 MiB the receiving side holds.
#define QN_MSG_V2_PAYLOAD_MAX (QN_MSG_FRAME_MAX - 24u - 1u)

// RFC 1071 checksum of the 24 header bytes; 0 over a header that carries its checksum.
uint16_t _QN_MsgHeaderV3Checksum(const void *Header, uint32_t HeaderLen);
// In place, every multi-byte field; the V3 checksum is left as it is.
void QN_MsgHeaderV3ToNet(QN_MSG_HEADER_V3 *Hdr);
void QN_MsgHeaderV3ToHost(QN_MSG_HEADER_V3 *Hdr);
void QN_MsgHeaderV2ToNet(QN_MSG_HEADER_V2 *Hdr);
void QN_MsgHeaderV2ToHost(QN_MSG_HEADER_V2 *Hdr);

#endif
