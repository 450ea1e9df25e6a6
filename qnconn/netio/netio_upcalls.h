// What packet I/O asks of the layers above it, as one record of functions those layers fill at
// start (QN_NetIoUpcallsSet): the hand-off of a packet to the datapath and to its workers, the
// host's output function, the tunnel ports, the rule offload and rule commands, and the
// shapers. Packet I/O never names a function of a layer above it. Also the records those calls
// carry, and the listeners packet I/O tells when its interface, LAN or WAN table changes.
#ifndef QN_NETIO_UPCALLS_H
#define QN_NETIO_UPCALLS_H

#include <stdint.h>

#include <atomic>

#include "qnconn/base/qn_worker_input.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

// Writes one IP packet out: direction (0 toward the LAN side and the local host, 1 toward the
// WAN), bytes, length, and the output argument below; 0, or a positive errno on failure.
typedef int (*QN_USPACE_OUTPUT_FUNC)(int Direction, const uint8_t *Bytes, uint32_t Length, int Arg);

// Output argument: -1 when the packet's checksums are complete; otherwise flags.
#define QN_USPACE_OUT_ARG_NONE (-1)
// The TCP or UDP checksum holds only the pseudo-header sum: the receiver of the write completes
// it (and may segment a TCP packet larger than its link).
#define QN_USPACE_OUT_F_CSUM_PARTIAL 0x1
// Bits 8 to 23: the TCP flow's segment size as its handshake set it (the smaller MSS option of
// its SYN and SYN-ACK; 0 when unknown). With a partial checksum, a TCP packet larger than one
// such segment leaves for segmentation at no more than it: the path behind the sender may be
// narrower than the device (a smaller route MTU, an MSS clamped on the way).
#define QN_USPACE_OUT_MSS_SHIFT 8
#define QN_USPACE_OUT_MSS_MASK 0xffff00

// The offload rule that applies to a LAN or a WAN: none (Num 0) or one.
typedef struct _QN_RULE_OFFLOAD_INFO {
    uint16_t Num;
    struct {
        uint8_t Table;
        uint16_t Index;
        uint32_t RuleId;
    } Entry[1];
} QN_RULE_OFFLOAD_INFO;

// Rule tables.
#define QN_RULE_TABLE_POLICY QN_CONF_RULE_TBL_TYPE_POLICY
#define QN_RULE_TABLE_SNAT QN_CONF_RULE_TBL_TYPE_SNAT
#define QN_RULE_TABLE_DNAT QN_CONF_RULE_TBL_TYPE_DNAT

#define QN_ERR_SHAPER_NOT_FOUND 14501
#define QN_SHAPER_PRIORITY_NUM 8

// One priority's rates in kbit/s.
typedef struct _QN_SHAPER_PRI_BW {
    uint32_t Priority;
    uint32_t Inkbps;
    uint32_t Outkbps;
} QN_SHAPER_PRI_BW;

// The bandwidth-limit or used-bandwidth record of a shaper: totals out and in, then per
// priority, summed per priority, and a third array the tables do not read.
typedef struct _QN_SHAPER_BANDWIDTH {
    uint32_t Head[4]; // [0] out kbit/s, [1] in kbit/s
    QN_SHAPER_PRI_BW Pri[QN_SHAPER_PRIORITY_NUM];
    QN_SHAPER_PRI_BW PriSum[QN_SHAPER_PRIORITY_NUM];
    QN_SHAPER_PRI_BW Other[QN_SHAPER_PRIORITY_NUM];
} QN_SHAPER_BANDWIDTH;

// The two counters packet I/O keeps for the tunnel connection layer.
typedef struct _QN_CONN_RX_STATS {
    std::atomic<uint64_t> rx_inval_len_drop;
    std::atomic<uint64_t> rx_conn_qnchdr_bad_drop;
} QN_CONN_RX_STATS;

extern QN_CONN_RX_STATS g_QnConnRxStats;

typedef struct _QN_NETIO_UPCALLS {
    // The packet hand-off: into the pipeline, and onto a datapath worker's queue.
    void (*DpProcess)(QN_OPAQUE_PACKET *Packet);
    int (*DpWorkerEnqueuePkt)(QN_OPAQUE_PACKET *Packet, const QN_DP_WORKER_INPUT *Input, uint8_t MatchType,
                              uint8_t Worker);
    // The host's output function while the datapath runs, else nullptr.
    QN_USPACE_OUTPUT_FUNC (*UspaceOutputFuncGet)(void);
    // A packet packet I/O made itself (a DNS relay answer), entered as the host's are.
    int (*UspaceNetIoPktInject)(const uint8_t *Bytes, uint32_t Length);
    // Tunnel ports.
    int (*IsConnPkt)(uint16_t Port);
    int (*IsTransConnPkt)(uint16_t Port);
    int (*ProtQncPktGetHashIdx)(const QN_OPAQUE_PACKET *Pkt, uint8_t *HashIdx);
    int (*IsConnPeer)(const QN_INET_ADDR *Ip, uint8_t Ipv6);
    // Rules.
    int (*RuleOffloadRevalidateByLanId)(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Info);
    int (*RuleOffloadRevalidateByWanId)(uint16_t WanId, QN_RULE_OFFLOAD_INFO *Info);
    int (*PolicyRuleCmdConfig)(const char *Cmd);
    int (*RuleConfig)(const QN_CONF_RULE *Rule, uint8_t OpType, uint8_t Table);
    // Shapers.
    int (*CtlShaperAdd)(const QN_CONF_SHAPER *Conf, QN_CONF_ACK *Ack);
    int (*CtlShaperDel)(uint8_t ShaperId, QN_CONF_ACK *Ack);
    int (*IsShaperExist)(uint8_t ShaperId);
    void (*ShaperIncInStats)(uint8_t ShaperId, uint32_t Bytes);
    void (*ShaperIncOutStats)(uint8_t ShaperId, uint32_t Bytes);
    void (*ShaperPriIncOutStats)(uint8_t ShaperId, uint8_t Priority, uint32_t Bytes);
    int (*ShaperGetStats)(uint8_t ShaperId, QN_STATS_NETIO *Stats);
    int (*ShaperGetLeasedStats)(uint8_t ShaperId, QN_STATS_NETIO *Stats);
    int (*ShaperGetStatsPerCpu)(uint8_t ShaperId, QN_STATS_NETIO *Stats);
    int (*ShaperGetPriStats)(uint8_t ShaperId, QN_STATS_NETIO *Stats);
    int (*ShaperGetBandWidthLimit)(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw);
    int (*ShaperGetBandWidthUsed)(uint8_t ShaperId, QN_SHAPER_BANDWIDTH *Bw);
    int (*ShaperGetLeasedBandWidthUsed)(uint8_t ShaperId, uint32_t *InKbps, uint32_t *OutKbps);
    void (*ShaperBypassPacketToken)(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint32_t Tokens);
} QN_NETIO_UPCALLS;

// Stores the record (kept by pointer; it outlives the datapath). Every member must be set.
void QN_NetIoUpcallsSet(const QN_NETIO_UPCALLS *Upcalls);
// The record; a call before it is set is a bug and aborts with one line.
const QN_NETIO_UPCALLS *QN_NetIoUpcalls(void);

// Which table changed, and how.
#define QN_NETIO_TBL_IF 1
#define QN_NETIO_TBL_LAN 2
#define QN_NETIO_TBL_WAN 3
#define QN_NETIO_TBL_OP_ADD 1
#define QN_NETIO_TBL_OP_DEL 2

// Called after an entry of a table was added (or replaced) or deleted, on the configuring thread.
typedef void (*QN_NETIO_TBL_LISTENER)(uint8_t Table, uint8_t Op, uint32_t Id);
#define QN_NETIO_TBL_LISTENER_MAX 8
// 0, -EEXIST when registered already, -ENOSPC when the list is full.
int QN_NetIoTblListenerRegister(QN_NETIO_TBL_LISTENER Listener);
void QN_NetIoTblListenerUnregister(QN_NETIO_TBL_LISTENER Listener);
// Tells every listener, in registration order.
void QN_NetIoTblChanged(uint8_t Table, uint8_t Op, uint32_t Id);

#endif
