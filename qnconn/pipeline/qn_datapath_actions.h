// The actions of a flow applied to a packet (the LAN side's Acts[0], the WAN side's Acts[1]):
// outputs by type, the IP header work on the way (TTL, don't-fragment and MTU with ICMP through
// packet I/O, DSCP), the NAT and SIP-proxy hooks and the per-flow rate limit. Each action ends
// with the packet handed on (2; the receiver owns it) or to be dropped (0; the caller destroys
// it). Also the generic NAT rewrite (qn_datapath_nat.cpp).
#ifndef QN_DATAPATH_ACTIONS_H
#define QN_DATAPATH_ACTIONS_H

#include <stdint.h>

#include <atomic>

#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_datapath_nat.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "tessel/common/opaque_packet.h"

// The rate-limit information of one packet.
typedef struct _QN_RL_INFO {
    uint8_t Side;     // 0 LAN actions, 1 WAN actions
    uint16_t EthType; // host order
    uint8_t OutType;
    uint32_t OutId;
    uint8_t InType;
    uint32_t InId;
} QN_RL_INFO;

int _QN_DoLanActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, QN_DP_KEY *Key);
// A TCP packet's flow keeps the MSS of the connection's SYN lowered to that of its SYN-ACK, and
// every packet of the flow carries it to the output, which segments a large packet by it: the
// path may be narrower than the output device. Only the opening teaches it: a SYN or SYN-ACK once
// the SYN-ACK has been seen, or once both sides have sent segments without SYN, changes nothing,
// nor does an MSS of 0; an MSS below the floor of 88 counts as 88.
void _QN_DpTcpSegSize(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key);
int _QN_DoWanActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, QN_DP_KEY *Key);
int _QN_LanActionOutput(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, uint32_t InPolicyId, uint8_t InType, uint32_t InId,
                        uint8_t OutType, uint32_t OutId, uint32_t InVpnId, uint32_t RlId, uint32_t RevRlId);
// 0 drop, other values pass.
int _QN_RatelimitProcess(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_RL_INFO *Info, uint32_t *RlId,
                         uint32_t *RevRlId);
// 0, 1 or 2 (not rate-limited).
int _QN_RatelimitDirection(const QN_FLOW *Flow, const QN_RL_INFO *Info);

// Header operations; each returns at once for a packet without an IP header.
int _QN_DpDecreaseTTL(QN_OPAQUE_PACKET *Pkt);
int _QN_DpCheckDFFlag(const QN_OPAQUE_PACKET *Pkt);
void _QN_DpClearDFFlag(QN_OPAQUE_PACKET *Pkt);
void _QN_DpActionsSetDscpField(QN_OPAQUE_PACKET *Pkt, uint8_t Dscp);
void _QN_DpSetPktAcc(QN_OPAQUE_PACKET *Pkt, uint8_t Acc, uint8_t L4Proto);
bool _QN_IsDropDnsPacketType4A(const QN_DP_KEY *Key, uint8_t InType, uint32_t InId, uint8_t OutType, uint32_t OutId);
uint32_t QN_NetIoGetMtuReduction(void);

// The pipeline entry (qn_datapath_pipeline.cpp): owns the packet from the call on.
void QN_DpProcess(QN_OPAQUE_PACKET *Packet);

// The pipeline's steps (qn_datapath_pipeline.cpp).
int _QN_DpCheckTTLValid(const QN_OPAQUE_PACKET *Pkt);
int _QN_DoActions(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, uint8_t MatchType, QN_DP_KEY *Key);

#endif
