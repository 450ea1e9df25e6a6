// The connection event record (64 bytes) that the tunnel layer sends on dispatch module 2 and
// that the agent acknowledges in the same layout. Host byte order throughout.
#ifndef QN_CON_STATE_NOTIFY_H
#define QN_CON_STATE_NOTIFY_H

#include <stddef.h>
#include <stdint.h>

// An address of the record: an IPv4 address as a host-order 32-bit value in the first four
// bytes, or an IPv6 address.
typedef union _QN_IP_ADDR {
    uint32_t V4;
    uint8_t V6[16];
} QN_IP_ADDR;

#define QN_CON_STATE_NOTIFY_IPV6_LTT 0x01U // bit 0 of Flags

typedef struct _QN_CON_STATE_NOTIFY {
    uint8_t Type; // the event kind
    uint8_t SubType;
    uint8_t ConnMode;
    uint8_t Flags; // QN_CON_STATE_NOTIFY_IPV6_LTT; bits 1-7 reserved
    uint32_t Id;   // connection: VNI in bits 21-23, label in bits 0-20; link: the link id
    uint32_t Value;
    uint32_t SessionId;
    QN_IP_ADDR SrcIp;
    QN_IP_ADDR DstIp;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint32_t PolicyId;
    uint32_t BuddyId;
    uint16_t IpProtocol;
    uint8_t Reserved[2];
} QN_CON_STATE_NOTIFY;

static_assert(sizeof(QN_IP_ADDR) == 16, "QN_IP_ADDR layout");
static_assert(sizeof(QN_CON_STATE_NOTIFY) == 64, "QN_CON_STATE_NOTIFY layout");
static_assert(offsetof(QN_CON_STATE_NOTIFY, Id) == 4, "QN_CON_STATE_NOTIFY layout");
static_assert(offsetof(QN_CON_STATE_NOTIFY, SrcIp) == 16, "QN_CON_STATE_NOTIFY layout");
static_assert(offsetof(QN_CON_STATE_NOTIFY, SrcPort) == 48, "QN_CON_STATE_NOTIFY layout");
static_assert(offsetof(QN_CON_STATE_NOTIFY, PolicyId) == 52, "QN_CON_STATE_NOTIFY layout");
static_assert(offsetof(QN_CON_STATE_NOTIFY, IpProtocol) == 60, "QN_CON_STATE_NOTIFY layout");

#endif
