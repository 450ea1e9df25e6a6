// The datapath key's records: one key per packet in the pipeline. Its head, the 56-byte flow key,
// is the identity of a flow (hashed and compared byte for byte, every unused byte zero); the rest
// carries per-packet facts the pipeline, the flow table, the rule engine and the gateways read and
// annotate. The parser and the key pools are the pipeline's (qnconn/pipeline/qn_datapath_key.h).
//
// Positions handed between the parsers are offsets from the start of the packet data
// (EnvPacket.Data); every header is checked to lie inside DataLen before it is read.
#ifndef QN_FLOW_KEY_H
#define QN_FLOW_KEY_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/base/qn_worker_input.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_ETH_TYPE_IPV4 0x0800
#define QN_ETH_TYPE_IPV6 0x86DD
#define QN_FLOW_KEY_LEN 56
#define QN_DP_KEY_DOMAIN_LEN 256
#define QN_DP_KEY_POOL_BLOCKS 64

// ParseFlags bits.
#define QN_DP_KEY_PF_ICMP_ERR 0x01U
#define QN_DP_KEY_PF_L2 0x02U
#define QN_DP_KEY_PF_L2_KIND_MASK 0x0cU
#define QN_DP_KEY_PF_L2_KIND_SHIFT 2
#define QN_DP_KEY_PF_INREC_BIT0 0x10U
#define QN_DP_KEY_PF_REPLY 0x20U
#define QN_DP_KEY_PF_PROBE_NO_RELATED 0x40U
#define QN_DP_KEY_PF_TCP_AUTH_OPT 0x80U
#define QN_DP_KEY_L2_KIND_NONE 0
#define QN_DP_KEY_L2_KIND_HOOKED 1
#define QN_DP_KEY_L2_KIND_INTRANET 2

// MatchFlags bits.
#define QN_DP_KEY_MF_ACCELERATED 0x01U
#define QN_DP_KEY_MF_DNS 0x02U
#define QN_DP_KEY_MF_TUNNEL_IN 0x04U
#define QN_DP_KEY_MF_PROBE 0x20U
#define QN_DP_KEY_MF_SET_CACHE 0x80U

// Rule-engine flag byte: bit 0 the packet is being resubmitted; bit 1 the flow is being
// revalidated, with its previous output in PrevOutPortType and PrevOutPortId.
#define QN_DP_KEY_RF_RESUBMIT 0x01U
#define QN_DP_KEY_RF_REVALIDATE 0x02U
// The revalidated flow was source-translated, to PrevSnatAddr and PrevSnatPort.
#define QN_DP_KEY_RF_HAD_SNAT 0x04U

// L4Info bits: TCP flags, or the DNS bits (QR, has A, has AAAA); ICMP keeps the type there.
#define QN_DP_KEY_L4_SYN 0x01U
#define QN_DP_KEY_L4_ACK 0x02U
#define QN_DP_KEY_L4_FIN 0x04U
#define QN_DP_KEY_L4_RST 0x08U
#define QN_DP_KEY_L4_DNS_QR 0x01U
#define QN_DP_KEY_L4_DNS_HAS_A 0x02U
#define QN_DP_KEY_L4_DNS_HAS_AAAA 0x04U

// Metadata bytes of the flow key.
#define QN_FLOW_KEY_META_PRESENT 0x01U
#define QN_FLOW_KEY_META_TYPE_L2NETWORK 0
#define QN_FLOW_KEY_META_DIR_INBOUND 0x01U

#pragma pack(push, 1)
typedef struct _QN_FLOW_KEY {
    uint32_t VpnId;
    uint16_t EthType; // network order
    uint8_t InDirType;
    uint8_t Proto;
    union {
        struct {
            QN_BE32 SrcAddr;
            QN_BE32 DstAddr;
            uint8_t Rsvd[24];
        } V4;
        struct {
            uint8_t SrcAddr[16];
            uint8_t DstAddr[16];
        } V6;
    } Ip;
    uint16_t SrcPort; // host order
    uint16_t DstPort;
    uint16_t TransactionId;
    uint8_t Rsvd0[2];
    uint8_t MetaFlags;
    uint8_t MetaType;
    uint8_t Rsvd1[2];
    uint8_t MetaDir;
    uint8_t Rsvd2;
    uint16_t LanId;
} QN_FLOW_KEY;
#pragma pack(pop)
static_assert(sizeof(QN_FLOW_KEY) == QN_FLOW_KEY_LEN, "flow key");
static_assert(offsetof(QN_FLOW_KEY, Ip) == 8, "flow key addresses");
static_assert(offsetof(QN_FLOW_KEY, SrcPort) == 40, "flow key ports");
static_assert(offsetof(QN_FLOW_KEY, TransactionId) == 44, "flow key transaction id");
static_assert(offsetof(QN_FLOW_KEY, MetaFlags) == 48, "flow key metadata");
static_assert(offsetof(QN_FLOW_KEY, MetaDir) == 52, "flow key metadata direction");
static_assert(offsetof(QN_FLOW_KEY, LanId) == 54, "flow key LAN id");

typedef struct _QN_DP_KEY_IPSET_MATCHED {
    uint64_t *SrcIn;
    uint64_t *SrcNotIn;
    uint64_t *DstIn;
    uint64_t *DstNotIn;
} QN_DP_KEY_IPSET_MATCHED;

#define QN_DP_KEY_DOMAIN_PRESENT 0x1U
typedef struct _QN_DP_KEY_DOMAIN_INFO {
    uint32_t Flags;
    uint32_t Rsvd[3];
    char Domain[QN_DP_KEY_DOMAIN_LEN];
    uint32_t QueryTypeA;
    uint32_t QueryTypeAAAA;
} QN_DP_KEY_DOMAIN_INFO;

typedef struct _QN_DP_KEY {
    QN_FLOW_KEY FlowKey;
    uint8_t ParseFlags;
    uint8_t MatchFlags;
    uint8_t RuleFlags;
    uint8_t Dscp;
    uint8_t L4Info;
    uint8_t IcmpCode;
    uint32_t Rsvd;
    uint32_t InVpnId;
    uint32_t OutVpnId;
    // Bytes 0-31 of the input record, verbatim.
    uint8_t InPortType;
    uint8_t InPortRsvd[3];
    uint32_t InPortId;
    uint8_t OutPortType;
    uint8_t OutPortRsvd[3];
    uint32_t OutPortId;
    uint8_t InRecData[16];
    uint16_t L3Offset;
    uint16_t L4Offset;
    uint8_t L4Proto;
    uint8_t InnerL4Proto;
    uint16_t InnerL3Offset;
    uint16_t InnerL4Offset;
    uint32_t SetId;
    uint32_t InPolicyId[3];
    uint32_t PhyIfIndex;
    uint32_t DstSetResult[3];
    uint32_t RuleWork[8];
    QN_DP_KEY_IPSET_MATCHED *IpsetMatched;
    QN_DP_KEY_DOMAIN_INFO *DomainInfo;
    // GTP-U outer tuple.
    uint8_t GtpMarker;
    uint32_t OuterIpType;
    uint8_t OuterSrcAddr[16];
    uint8_t OuterDstAddr[16];
    uint16_t OuterSrcPort;
    uint16_t OuterDstPort;
    // The transport checksum arrived partial (offloaded): it stays so unless the packet is
    // rewritten, when all its checksums are completed.
    uint8_t CsumPartial;
    uint8_t PrevOutPortType;
    uint32_t PrevOutPortId;
    QN_INET_ADDR PrevSnatAddr;
    uint16_t PrevSnatPort;
} QN_DP_KEY;
static_assert(offsetof(QN_DP_KEY, FlowKey) == 0, "the flow key heads the datapath key");
static_assert(offsetof(QN_DP_KEY, OutPortId) - offsetof(QN_DP_KEY, InPortType) == 12, "input record copy");

static inline bool QN_DpKeyIsIpv4(const QN_DP_KEY *Key)
{
    return Key->FlowKey.EthType == __builtin_bswap16(QN_ETH_TYPE_IPV4);
}
static inline bool QN_DpKeyIsIpv6(const QN_DP_KEY *Key)
{
    return Key->FlowKey.EthType == __builtin_bswap16(QN_ETH_TYPE_IPV6);
}
static inline bool QN_DpKeyIsIcmpErr(const QN_DP_KEY *Key)
{
    return (Key->ParseFlags & QN_DP_KEY_PF_ICMP_ERR) != 0;
}
static inline bool QN_DpKeyIsDns(const QN_DP_KEY *Key)
{
    return (Key->MatchFlags & QN_DP_KEY_MF_DNS) != 0;
}
// Start of the packet data as the parser counts positions.
static inline uint16_t QN_DpPktDataPos(const QN_OPAQUE_PACKET *Pkt, uint16_t BufOffset)
{
    return static_cast<uint16_t>(BufOffset - (Pkt->EnvPacket.Data - Pkt->EnvPacket.Buf));
}

#endif
