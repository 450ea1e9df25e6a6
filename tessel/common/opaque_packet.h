// The datapath's packet descriptor and its buffer view. A descriptor comes from the fixed-size
// pool "QNPacket"; its buffer, with head room and tail room, from the memory module "qnpacket".
// Every allocation and free is counted per packet source so that leaks can be attributed.
#ifndef QN_OPAQUE_PACKET_H
#define QN_OPAQUE_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "tessel/include/qn_types.h"

// Packet flags (PacketFlags).
enum _QN_OPAQUE_PACKET_FLAGS_ {
    QN_PKT_FLAG_NEEDSUM = 0x1,
    QN_PKT_FLAG_HOOK_L2 = 0x2,
    QN_PKT_FLAG_OUTPUT_L2 = 0x4,
    QN_PKT_FLAG_CURR_0WIN = 0x8,
    QN_PKT_FLAG_REV_0WIN = 0x10,
    QN_PKT_FLAG_ACC = 0x20,
    QN_PKT_FLAG_W2L = 0x40,
    QN_PKT_FLAG_LTTV3 = 0x80,
    QN_PKT_FLAG_LTTV1 = 0x100,
    QN_PKT_FLAG_INTRANET_L2 = 0x200,
    QN_PKT_FLAG_PROXY_CONN = 0x400,
    QN_PKT_FLAG_TRANS_CONN = 0x800,
    QN_PKT_FLAG_IPV6 = 0x1000,
    QN_PKT_FLAG_ACC_LINK = 0x2000,
    QN_PKT_FLAG_CTRL_FLOW = 0x4000,
    QN_PKT_FLAG_FRAGMENT = 0x8000,
    QN_PKT_FLAG_FROM_LOCAL = 0x10000,
    QN_PKT_FLAG_LTT_OUT = 0x20000,
    QN_PKT_FLAG_ACCELERATED = 0x40000,
    QN_PKT_FLAG_TRACE = 0x80000000U,
    QN_PKT_FLAGS_MAX = 0xffffffffU,
};

// Transit flags (Flags).
enum _QN_TRANSIT_FLAGS {
    QN_TRANSIT_FLAG_NONE = 0,
    QN_TRANSIT_FLAG_L2W = 0x1,
    QN_TRANSIT_FLAG_W2L = 0x2,
    QN_TRANSIT_FLAG_SUBNET = 0x4,
    QN_TRANSIT_FLAG_CHKSUM_TCP = 0x8,
    QN_TRANSIT_FLAG_CHKSUM_UDP = 0x10,
    QN_TRANSIT_FLAG_CHKSUM_IP = 0x20,
    QN_TRANSIT_FLAG_CHKSUM_ICMP6 = 0x20, // the same bit: ICMPv6 on IPv6 packets
    QN_TRANSIT_FLAG_FIXED = 0x40,
    QN_TRANSIT_FLAG_REDIRECT = 0x80,
    QN_TRANSIT_FLAG_LOOPBACK = 0x100,
    QN_TRANSIT_FLAG_ACC = 0x200,
    QN_TRANSIT_FLAG_INTERNAL = 0x400,
    QN_TRANSIT_FLAGS_MASK = 0x7ff,
};

typedef enum _QN_OPAQUE_PACKET_SRC {
    QN_OPAQUE_PACKET_SRC_OTHERS = 0,
    QN_OPAQUE_PACKET_SRC_ENGINE = 1,
    QN_OPAQUE_PACKET_SRC_ENGINE_COPY = 2,
    QN_OPAQUE_PACKET_SRC_DUP_COPY = 3,
    QN_OPAQUE_PACKET_SRC_REASS_COPY = 4,
    QN_OPAQUE_PACKET_SRC_LTT_EVENT_COPY = 5,
    QN_OPAQUE_PACKET_SRC_DRV_RX = 6,
    QN_OPAQUE_PACKET_SRC_LOCAL_TX = 7,
    QN_OPAQUE_PACKET_SRC_SECPOLICY_RST = 8,
    QN_OPAQUE_PACKET_SRC_CONN_KA = 9,
    QN_OPAQUE_PACKET_SRC_CONN_KA_SIM = 10,
    QN_OPAQUE_PACKET_SRC_CONN_PROBE = 11,
    QN_OPAQUE_PACKET_SRC_IKE = 12,
    QN_OPAQUE_PACKET_SRC_LINK_CTRL = 13,
    QN_OPAQUE_PACKET_SRC_CNT = 14,
} QN_OPAQUE_PACKET_SRC;

// Src: the source in bits 0-6, bit 7 while the packet is counted as held by the datapath.
#define QN_OPAQUE_PACKET_SRC_MASK 0x7fU
#define QN_OPAQUE_PACKET_SRC_DP_USED 0x80U

// HashIdxWord / ReverseHashIdxWord: the flag in the top bit, the index in the low 31 bits.
#define QN_OPAQUE_PACKET_HASH_IDX_FLAG 0x80000000U
#define QN_OPAQUE_PACKET_HASH_IDX_MASK 0x7fffffffU

// EnvFlags: StreamId is valid.
#define QN_ENV_PACKET_FLAG_STREAM 0x1U
// EnvFlags: Buf is a recycled buffer of QN_PACKET_POOLED_BUF_SIZE bytes (see
// QN_OpaquePacketAllocWithRawBuf); cleared whenever Buf is replaced.
#define QN_ENV_PACKET_FLAG_POOLED_BUF 0x2U

// Size of the recycled buffers: a link-sized packet with its head and tail room.
#define QN_PACKET_POOLED_BUF_SIZE 2048U

// InnerFragInfo of QN_U_TUNNEL_INFO: the inner packet is an IP fragment.
#define QN_U_TUNNEL_INNER_IS_IP_FRAGMENT 0x80U

typedef struct _QN_ENV_PACKET {
    uint16_t L2Offset; // header offsets, counted from Buf
    uint16_t L3Offset;
    uint16_t L4Offset;
    uint8_t L4Proto;
    int8_t StreamId;
    uint16_t EnvFlags;
    uint16_t BufSize;
    uint16_t DataLen; // bytes from Data to Tail
    uint8_t *Data;
    uint8_t *Tail;
    uint8_t *Buf;
} QN_ENV_PACKET;

typedef struct _QN_U_TUNNEL_INFO {
    uint16_t TunnelPayloadOffset;
    uint8_t TunnelProto;
    uint8_t InnerFragInfo; // QN_U_TUNNEL_INNER_IS_IP_FRAGMENT; the low 7 bits are reserved
    uint16_t InnerL3Offset;
    uint8_t InnerL3IpType;
    uint8_t InnerL4Proto;
    uint16_t InnerL4Offset;
} QN_U_TUNNEL_INFO;

typedef struct _QN_OPAQUE_PACKET {
    uint32_t IfIndex;
    uint32_t CtxId;
    uint32_t Tid;
    uint32_t PolicyId;
    uint32_t OrigPktL3Size;
    uint32_t LanRateLimitId;
    uint32_t WanRateLimitId;
    uint32_t FlowId;
    uint32_t HashIdxWord;        // HashIdxFlag and HashIdx
    uint32_t ReverseHashIdxWord; // ReverseHashIdxFlag and ReverseHashIdx
    uint16_t Flags;              // _QN_TRANSIT_FLAGS
    uint16_t Actions;
    uint16_t L2Len;
    uint8_t Src;
    uint8_t CtxType;
    uint8_t Priority;
    uint8_t ShaperId;
    uint8_t EngineId;
    uint16_t LttIndex;
    uint32_t PacketFlags;
    uint32_t PhyIfIndex;
    uint32_t IpFragOffset;
    QN_ENV_PACKET EnvPacket;
    QN_U_TUNNEL_INFO UTunnelInfo;
    uint16_t TcpSegSize; // the TCP flow's segment size from its handshake (0 unknown); in padding
    struct _QN_OPAQUE_PACKET *NextPacket;
    uint8_t WorkerPriData[64];
} QN_OPAQUE_PACKET;

static_assert(sizeof(QN_ENV_PACKET) == 40, "QN_ENV_PACKET layout");
static_assert(sizeof(QN_U_TUNNEL_INFO) == 10, "QN_U_TUNNEL_INFO layout");
static_assert(offsetof(QN_OPAQUE_PACKET, Flags) == 40, "QN_OPAQUE_PACKET layout");
static_assert(offsetof(QN_OPAQUE_PACKET, Src) == 46, "QN_OPAQUE_PACKET layout");
static_assert(offsetof(QN_OPAQUE_PACKET, LttIndex) == 52, "QN_OPAQUE_PACKET layout");
static_assert(offsetof(QN_OPAQUE_PACKET, PacketFlags) == 56, "QN_OPAQUE_PACKET layout");
static_assert(offsetof(QN_OPAQUE_PACKET, EnvPacket) == 72, "QN_OPAQUE_PACKET layout");
static_assert(offsetof(QN_OPAQUE_PACKET, UTunnelInfo) == 112, "QN_OPAQUE_PACKET layout");
static_assert(offsetof(QN_OPAQUE_PACKET, NextPacket) == 128, "QN_OPAQUE_PACKET layout");
static_assert(sizeof(QN_OPAQUE_PACKET) == 200, "descriptors are 200-byte pool blocks");

typedef struct _QN_OPAQUE_PACKET_SRC_USAGE {
    char Desc[32];
    uint64_t AllocCnt;
    uint64_t FreeCnt;
    uint64_t DpUsedCnt;
} QN_OPAQUE_PACKET_SRC_USAGE;

typedef struct _QN_OPAQUE_PACKET_USAGE {
    QN_OPAQUE_PACKET_SRC_USAGE Src[QN_OPAQUE_PACKET_SRC_CNT];
} QN_OPAQUE_PACKET_USAGE;

// Hash index accessors.
static inline BOOL QN_OpaquePacketHashIdxFlag(const QN_OPAQUE_PACKET *Pkt)
{
    return (Pkt->HashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_FLAG) != 0;
}
static inline uint32_t QN_OpaquePacketHashIdx(const QN_OPAQUE_PACKET *Pkt)
{
    return Pkt->HashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK;
}
static inline void QN_OpaquePacketSetHashIdx(QN_OPAQUE_PACKET *Pkt, uint32_t Hash)
{
    Pkt->HashIdxWord = QN_OPAQUE_PACKET_HASH_IDX_FLAG | (Hash & QN_OPAQUE_PACKET_HASH_IDX_MASK);
}
static inline BOOL QN_OpaquePacketReverseHashIdxFlag(const QN_OPAQUE_PACKET *Pkt)
{
    return (Pkt->ReverseHashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_FLAG) != 0;
}
static inline uint32_t QN_OpaquePacketReverseHashIdx(const QN_OPAQUE_PACKET *Pkt)
{
    return Pkt->ReverseHashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK;
}
static inline void QN_OpaquePacketSetReverseHashIdx(QN_OPAQUE_PACKET *Pkt, uint32_t Hash)
{
    Pkt->ReverseHashIdxWord = QN_OPAQUE_PACKET_HASH_IDX_FLAG | (Hash & QN_OPAQUE_PACKET_HASH_IDX_MASK);
}
static inline QN_OPAQUE_PACKET_SRC QN_OpaquePacketSrc(const QN_OPAQUE_PACKET *Pkt)
{
    return (QN_OPAQUE_PACKET_SRC)(Pkt->Src & QN_OPAQUE_PACKET_SRC_MASK);
}
static inline BOOL QN_UTunnelInnerIsIpFragment(const QN_U_TUNNEL_INFO *Info)
{
    return (Info->InnerFragInfo & QN_U_TUNNEL_INNER_IS_IP_FRAGMENT) != 0;
}

// Descriptors.
// 0, the memory module's failure, -24 when already done, -12 when the pool cannot be created.
QN_ERR_T QN_OpaquePacketCacheInit(void);
void QN_OpaquePacketCacheRelease(void);
QN_OPAQUE_PACKET *_QN_OpaquePacketAlloc(uint32_t Src);
// Size must fit the 16-bit BufSize: a larger one is refused (nullptr), never wrapped.
QN_OPAQUE_PACKET *QN_OpaquePacketAllocWithBuf(uint32_t Size, uint32_t Src);
// The same with the buffer left as it comes, for a caller that fills it at once: what it does
// not write itself (head and tail room, up to BufSize) it must clear. A size up to
// QN_PACKET_POOLED_BUF_SIZE gets a buffer of that size: descriptor and buffer come from a
// per-thread cache of recycled packets, which destroying such a packet refills (both kept whole,
// until the cache is released): a packet handed from one thread to another then costs no
// allocation in either.
QN_OPAQUE_PACKET *QN_OpaquePacketAllocWithRawBuf(uint32_t Size, uint32_t Src);
QN_OPAQUE_PACKET *QN_OpaquePacketCopy(const QN_OPAQUE_PACKET *OpaPkt, uint32_t Src);
// DstPkt takes over every field and a private copy of the buffer of SrcPkt; it keeps its own
// source (what it is counted under) and frees its previous buffer. Returns DstPkt, or nullptr
// (DstPkt unchanged) when the buffer cannot be copied.
QN_OPAQUE_PACKET *QN_OpaquePacketMorph(QN_OPAQUE_PACKET *DstPkt, const QN_OPAQUE_PACKET *SrcPkt);
void QN_OpaquePacketDestory(QN_OPAQUE_PACKET *OpaPkt);
void QN_OpaquePacketDestoryOnly(QN_OPAQUE_PACKET *OpaPkt);
QN_OPAQUE_PACKET *QN_BufToOpaquePacket(uint8_t *Buf, QN_OPAQUE_PACKET *OpaPkt, uint32_t Src);
void QN_OpaquePacketDpUsedInc(uint32_t Src);
void QN_OpaquePacketDpUsedDec(uint32_t Src);
void QN_GetOpaquePacketUsage(QN_OPAQUE_PACKET_USAGE *Usage);
uint16_t QN_OpaquePacketIpSelectIdent(void);

// Buffers.
// The memory module of packet buffers; -1 when none is registered.
extern std::atomic<int32_t> g_PlatformPacketMemModId;
QN_ERR_T QN_PlatformOpaquePacketMemInit(void);
void QN_PlatformOpaquePacketMemRelease(void);
// 0; -12 without memory; -75 for a size above 65535 (BufSize is 16 bits wide).
QN_ERR_T QN_PlatformOpaquePacketBufAlloc(QN_ENV_PACKET *EnvPkt, uint32_t Size);
// The same without clearing the buffer.
QN_ERR_T QN_PlatformOpaquePacketRawBufAlloc(QN_ENV_PACKET *EnvPkt, uint32_t Size);
void QN_PlatformOpaquePacketBufFree(uint8_t *Buf);
void QN_PlatformOpaquePacketInit(uint8_t *Buf, QN_ENV_PACKET *EnvPkt);
QN_ERR_T QN_PlatformOpaquePacketCopy(QN_ENV_PACKET *DstEnvPkt, const QN_ENV_PACKET *SrcEnvPkt);
uint32_t QN_PlatformOpaquePacketHeadRoom(const QN_ENV_PACKET *EnvPkt);
// Growth that would not fit the 16-bit buffer size or offsets is refused with -75.
QN_ERR_T QN_PlatformOpaquePacketExpandTailRoom(QN_ENV_PACKET *EnvPkt, uint32_t ExpandTailRoom);
QN_ERR_T QN_PlatformOpaquePacketHeadRoomCheckAndExpand(QN_ENV_PACKET *EnvPkt, int MiniHeadRoom);
QN_ERR_T QN_PlatformOpaquePacketCloneSharedCheck(const QN_ENV_PACKET *EnvPkt);

// View operations. None of them checks room: callers check head room and tail room first
// (or expand the buffer).
static inline void QN_PlatformOpaquePacketReserve(QN_ENV_PACKET *EnvPkt, uint16_t Len)
{
    EnvPkt->Data += Len;
    EnvPkt->Tail += Len;
}

static inline uint8_t *QN_PlatformOpaquePacketPut(QN_ENV_PACKET *EnvPkt, int16_t Len)
{
    uint8_t *old = EnvPkt->Tail;
    EnvPkt->Tail += Len;
    EnvPkt->DataLen = (uint16_t)(EnvPkt->DataLen + Len);
    return old;
}

static inline uint8_t *QN_PlatformOpaquePacketPush(QN_ENV_PACKET *EnvPkt, uint16_t Len)
{
    EnvPkt->Data -= Len;
    EnvPkt->DataLen = (uint16_t)(EnvPkt->DataLen + Len);
    return EnvPkt->Data;
}

static inline uint8_t *QN_PlatformOpaquePacketPull(QN_ENV_PACKET *EnvPkt, uint16_t Len)
{
    EnvPkt->Data += Len;
    EnvPkt->DataLen = (uint16_t)(EnvPkt->DataLen - Len);
    return EnvPkt->Data;
}

static inline uint8_t *QN_PlatformOpaquePacketTrim(QN_ENV_PACKET *EnvPkt, uint16_t Len)
{
    uint8_t *old = EnvPkt->Tail;
    EnvPkt->Tail = EnvPkt->Data + Len;
    EnvPkt->DataLen = Len;
    return old;
}

static inline uint32_t QN_PlatformOpaquePacketTailRoom(const QN_ENV_PACKET *EnvPkt)
{
    return (uint32_t)(EnvPkt->Buf + EnvPkt->BufSize - EnvPkt->Tail);
}

static inline BOOL QN_PlatformOpaquePacketMayPull(const QN_ENV_PACKET *EnvPkt, uint32_t Len)
{
    return EnvPkt->DataLen >= Len;
}

#endif
