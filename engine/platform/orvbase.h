// Types the engine core and its platform share: the transit flags a packet carries and the
// interface numbering the engine sees.
#ifndef ORVBASE_H
#define ORVBASE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_types.h"

// Flags of a packet's transit record: its direction and the checksums still to compute.
typedef uint32_t ORV_TRANSIT_FLAGS;
#define ORV_TRANSIT_FLAG_NONE 0u
#define ORV_TRANSIT_FLAG_L2W 1u
#define ORV_TRANSIT_FLAG_W2L 2u
#define ORV_TRANSIT_FLAG_SUBNET 4u
#define ORV_TRANSIT_FLAG_CHKSUM_TCP 8u
#define ORV_TRANSIT_FLAG_CHKSUM_UDP 16u
#define ORV_TRANSIT_FLAG_CHKSUM_IP 32u
#define ORV_TRANSIT_FLAG_CHKSUM_ICMP6 32u // the same bit, for IPv6
#define ORV_TRANSIT_FLAG_FIXED 64u
#define ORV_TRANSIT_FLAG_REDIRECT 128u
#define ORV_TRANSIT_FLAG_LOOPBACK 256u
#define ORV_TRANSIT_FLAG_ACC 512u
#define ORV_TRANSIT_FLAG_INTERNAL 1024u
#define ORV_TRANSIT_FLAG_MASK 2047u

// Interface indexes: 1-255 WAN, 256-511 LAN (256 + LAN number), 512 and above LTT interfaces
// (connection local id above bit 7, bit 7 tells the two sides apart).
typedef uint32_t ORV_IF_INDEX;
#define ORV_IF_INDEX_LAN_BASE 256u
#define ORV_IF_INDEX_LTT_BASE 512u
#define ORV_IF_INDEX_LTT_SIDE 0x80u

// Result of every engine operation: a failure has the high bit set (negative as int32).
typedef uint32_t ORV_STATUS;
#define ORV_STATUS_OK 0u
#define ORV_STATUS_FALSE 1u
#define ORV_STATUS_CONSUMED 2u
#define ORV_STATUS_BYPASSED 3u
#define ORV_STATUS_DETUNNELED 4u
#define ORV_STATUS_REDIRECTED 5u
#define ORV_STATUS_PENDING 259u
#define ORV_STATUS_UNEXPECTED 0x80ff0001u
#define ORV_STATUS_FAIL 0x80ff0002u
#define ORV_STATUS_INVALIDARG 0x80ff0003u
#define ORV_STATUS_POINTER 0x80ff0004u
#define ORV_STATUS_ACCESSDENIED 0x80ff0005u
#define ORV_STATUS_NOTSUPPORTED 0x80ff0006u
#define ORV_STATUS_OUTOFMEMORY 0x80ff0007u
#define ORV_STATUS_BUFTOOSMALL 0x80ff0008u
#define ORV_STATUS_NOTEXIST 0x80ff0009u
#define ORV_STATUS_ALREADYEXIST 0x80ff000au
#define ORV_STATUS_MATHERROR 0x80ff000bu
#define ORV_STATUS_IOERROR 0x80ff000cu
#define ORV_STATUS_MALFORMED 0x80ff000du
#define ORV_STATUS_UNINITIALIZED 0x80ff000eu
#define ORV_STATUS_NOMOREPACKETS 0x80ff000fu
#define ORV_STATUS_QUEUEFULL 0x80ff0010u
#define ORV_STATUS_OFFLIMIT 0x80ff0011u
#define ORV_STATUS_CANNOTAGREE 0x80ff0012u
#define ORV_STATUS_AGAIN 0x80ff0013u
#define ORV_STATUS_CANCELLED 0x80ff0014u
#define ORV_STATUS_RESET 0x80ff0015u
#define ORV_STATUS_NOTUNNEL 0x80ff0016u
#define ORV_STATUS_TUNNELFULL 0x80ff0017u
#define ORV_STATUS_TUNNELLIMIT 0x80ff0018u
#define ORV_STATUS_BADPROTOCOL 0x80ff0019u
#define ORV_STATUS_CLSFDISCARD 0x80ff001au
#define ORV_STATUS_FLOWDESTROYED 0x80ff001bu
#define ORV_STATUS_CONFLICT 0x80ff001cu
#define ORV_STATUS_NOTREADY 0x80ff001du
#define ORV_STATUS_NOTESTABLISHED 0x80ff001eu
#define ORV_STATUS_BUILDERROR 0x80ff001fu

static inline BOOL ORV_StatusIsFailure(ORV_STATUS Status)
{
    return static_cast<int32_t>(Status) < 0;
}

// The engine's transit record, copied verbatim between the engine and the datapath's transmit
// queue.
#pragma pack(push, 1)
typedef struct _ORV_TRANSIT {
    uint32_t InIfIndex;
    uint32_t OutIfIndex;
    uint16_t Actions;
    uint8_t ShaperId;
    uint8_t Priority;
    uint32_t PolicyId;
    uint32_t FlowId;
    uint32_t HashIdxWord;
    uint32_t ReverseHashIdxWord;
    uint32_t LanRateLimitId;
    uint32_t WanRateLimitId;
} ORV_TRANSIT;
#pragma pack(pop)
static_assert(sizeof(ORV_TRANSIT) == 36, "engine transit record");
static_assert(offsetof(ORV_TRANSIT, PolicyId) == 12, "engine transit record");

// Creation parameters of an engine.
typedef struct _ORV_ENGINE_PARAMS {
    uint32_t PacketPoolSize;
    uint32_t PacketPoolLowThreshold;
    uint32_t PacketPoolHighThreshold;
    uint32_t LttPacketPoolSize;
    uint32_t FlowHashSize;
    uint32_t MaxNumOfFlows;
    uint32_t MaxNumOfAccFlows;
    uint32_t MaxNumOfLTTv2Tunnels;
    uint32_t MaxNumOfCompFlows;
    uint32_t SchdQueueSize;
    uint32_t MinSysTimeoutUS;
    uint32_t MaxNumOfIpReasPackets;
} ORV_ENGINE_PARAMS;

#endif
