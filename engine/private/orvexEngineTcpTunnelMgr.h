// The engine's tunnel manager: one per engine. A tunnel is a TCP flow of the engine whose TCP
// extension points to an ORV_LTT; the split-TCP links carry its byte stream and this module gives
// the flow its tunnel identity: allocation from the platform's tunnel configuration, the version 2
// tunnels by id, the handshake states, the platform's event callback, the end of a tunnel with
// the reset of its inner flows, and the packets the engine built and hands back to its run loop.
// Engine thread only: no locks.
#ifndef ORVEX_ENGINE_TCP_TUNNEL_MGR_H
#define ORVEX_ENGINE_TCP_TUNNEL_MGR_H

#include <stdint.h>

#include "engine/private/orvexEngineTcpFlowControl.h"
#include "engine/private/orvexEngineTcpTunnelNat.h"
#include "engine/private/orvexEngineTcpTunnelRx.h"

typedef uint32_t ORV_LTT_STATE;
#define ORV_LTT_STATE_INIT 0u
#define ORV_LTT_STATE_SYN_SENT 1u
#define ORV_LTT_STATE_SYN_RCVD 2u
#define ORV_LTT_STATE_ESTABLISHED 3u
#define ORV_LTT_STATE_BYPASS 4u

typedef uint32_t ORV_LTT_FLAGS;
#define ORV_LTT_FLAGS_OPTION 1u
#define ORV_LTT_FLAGS_L2 2u
#define ORV_LTT_FLAGS_ENCRYPTED 4u
#define ORV_LTT_FLAGS_MULTI 8u
#define ORV_LTT_FLAGS_RESET 16u
#define ORV_LTT_FLAGS_GRACEFUL 32u

typedef int32_t ORV_LTT_STATUS;
#define ORV_LTT_STATUS_AUTO (-1)
#define ORV_LTT_STATUS_CREATING 0
#define ORV_LTT_STATUS_ESTABLISHED 1
#define ORV_LTT_STATUS_DESTROYING 2
#define ORV_LTT_STATUS_DESTROYED 3
#define ORV_LTT_STATUS_N_SLA 4
#define ORV_LTT_STATUS_N_RST 5
#define ORV_LTT_STATUS_N_NO_RSP 6
#define ORV_LTT_STATUS_N_LONG_0WIN 7
#define ORV_LTT_STATUS_N_CONFLICT 8
#define ORV_LTT_STATUS_N_BAD_3WHS 9
#define ORV_LTT_STATUS_N_MALFORMED 10
#define ORV_LTT_STATUS_N_EXIST_ID 11
#define ORV_LTT_STATUS_N_NO_RESOURCE 12
#define ORV_LTT_STATUS_N_PMTU 13
#define ORV_LTT_STATUS_N_RECOVERED 14
#define ORV_LTT_STATUS_N_0WIN_RECOVERED 15
#define ORV_LTT_STATUS_N_OUT_Q_LEN 16
#define ORV_LTT_STATUS_N_PMTU_IGNORED 17
#define ORV_LTT_STATUS_N_UNEXPECTED 18

typedef uint32_t ORV_LTT_SLA;
#define ORV_LTT_SLA_NONE 0u
#define ORV_LTT_SLA_RTO 1u
#define ORV_LTT_SLA_CONGESTED 2u

typedef uint32_t ORV_LTT_TYPE;
#define ORV_LTT_TYPE_V1 0u
#define ORV_LTT_TYPE_V2 1u

// How a tunnel ends.
typedef uint32_t ORV_LTT_EOP;
#define ORV_LTT_EOP_NORMAL 0u // FIN
#define ORV_LTT_EOP_RESET 1u  // RST
#define ORV_LTT_EOP_FORCE 2u  // destroyed at once

// What SYN processing tells the TCP machinery.
typedef uint32_t ORV_LTT_RESULT;
#define ORV_LTT_RESULT_RESET 0u
#define ORV_LTT_RESULT_OK 1u
#define ORV_LTT_RESULT_TIMER 2u

// The packet argument of ORV_ELttProcessSyn when the SYN timer fired.
#define ORV_LTT_SYN_TIMER_PACKET (reinterpret_cast<ORV_PACKET *>(static_cast<intptr_t>(-1)))

typedef struct _ORV_LTT {
    ORV_LTT_STATE State;
    ORV_LTT_FLAGS Flags;
    uint16_t SynCnt;
    uint16_t MtuCut;
    uint32_t HeaderPolicyId;
    int32_t ReasSeqBegin;
    uint16_t ReasL2HdrLen, ReasLen, ReasOffset;
    uint8_t *ReasPayload;
    QN_OPAQUE_PACKET *ReasPacket;
    ORV_FLOW_TCP_EXT *TcpExt;
    ORV_LTT_RX Rx; // the record stream's cutting state (its record under reassembly)
} ORV_LTT;

typedef struct _ORV_LTT_V1 {
    ORV_LTT Ltt;
    ORV_LTT_IP6_NODE Map6Node;
    uint16_t RetryCnt;
    uint16_t InitialPacketCnt;
    ORV_LIST InitialPackets; // ORV_PACKET_BASE records
    ORV_LIST HalfOpenNode;   // in the manager's HalfOpenV1 while a peer's SYN waits for its third ACK
    int32_t HalfOpenSince;
} ORV_LTT_V1;

typedef struct _ORV_LTT_V2 {
    ORV_LTT Ltt;
    ORV_LIST HashNode;
    ORV_LIST SchdFlows;
    ORV_LIST SchdNode;
    ORV_LIST InnerFlows; // inner TCP flows, through the ListNode of their LttD
    uint32_t TunnelId;
    uint16_t Mru;
} ORV_LTT_V2;

// The platform's configuration of one tunnel.
typedef struct _ORV_LTT_CFG {
    uint32_t TunnelId;
    uint32_t MinTxKBps;
    uint16_t Mtu;
    uint16_t MaxDelayMS;
    uint32_t PolicyId;
    uint8_t Priority;
    uint8_t IsMaxTxMode : 1;
    uint8_t IsSkipAck : 1;
    uint8_t IsDupConn : 1;
    uint8_t IsL2Tunnel : 1;
    uint8_t IsEncrypted : 1;
    uint8_t IsMultiLtt : 1;
    uint16_t ExtraHeaderBytes;
    uint16_t EncryptBloat;
} ORV_LTT_CFG;

// What the platform's callback is told about a tunnel.
typedef struct _ORV_LTT_INFO {
    ORV_FLOW_KEY FlowKey;
    uint32_t PolicyId;
    uint8_t IsV2Tunnel;
    ORV_LTT_CFG Cfg;
    ORV_LTT_STATUS Status;
    ORV_LTT_SLA SlaEvents;
    uint16_t EffectiveMtu;
    int32_t SRtt;
    uint32_t InQueueLen;
    uint32_t OutQueueLen;
    QN_OPAQUE_PACKET *OpaquePacket;
} ORV_LTT_INFO;

typedef void (*ORV_LTT_CALLBACK_FN)(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const ORV_LTT_INFO *Info);

#define ORV_LTT_LISTEN_PORTS 8u
// Inner flows reset per timer call, and the pause between calls while tunnels wait.
#define ORV_LTT_RESET_BUDGET 32u
#define ORV_LTT_RESET_PAUSE_MS 4
#define ORV_LTT_NO_TIMEOUT 0x7FFFFFFF
// Version 1 tunnels a peer opened whose handshake has not completed: anyone can send the SYN that
// makes one, so a peer has a few at a time, all peers together a bounded number, and each ends
// unless its third ACK came within a few of the peer's SYN retries.
#define ORV_LTT_V1_HALF_OPEN_PER_PEER 8u
#define ORV_LTT_V1_HALF_OPEN_MAX 1024u
#define ORV_LTT_V1_HALF_OPEN_MS 4000
// How often connections that wait for a tunnel made anew look for it.
#define ORV_LTT_WAIT_CHECK_MS 100

// The connections a version 2 tunnel carried when it went, waiting for a tunnel with its id: one
// that lost nothing is kept as it is and goes on in that tunnel; one reset toward its host when
// the tunnel went (it had taken data from its host that the far end never acknowledged) is reset
// toward the far end through it. Without such a tunnel for the fail wait (lttFailWaitSec), a kept
// one is reset toward its host too, as the far end does or has reset its own; unless its hosts
// went on through a tunnel to the same peer under another id (the tunnel recreated on its back
// port, or another connection on the road), unsplit: the engine lets go of it unsaid.
typedef struct _ORV_LTT_WAIT {
    ORV_LIST Node;  // in the manager's Waiting, by the time the wait began
    ORV_LIST Flows; // inner TCP flows, through the ListNode of their LttD
    uint32_t TunnelId;
    int32_t Since;       // when the tunnel went: a record of its own for each going
    ORV_FLOW_KEY_I Ends; // the tunnel's key: its peer
} ORV_LTT_WAIT;

typedef struct _ORV_LTT_MGR {
    uint16_t ListenPort[ORV_LTT_LISTEN_PORTS];
    uint32_t TunnelCnt;
    uint32_t HashMask;
    int32_t NextTimeoutTime;
    ORV_LIST PendingList; // ORV_PACKET_BASE records with their transit
    ORV_LIST SchdTunnels;
    ORV_LIST ResetTunnels;
    ORV_LTT_CALLBACK_FN CallbackFn;
    ORV_LTT_NAT_MAP *NatMap;
    ORV_LTT_IP6 Ip6Map;
    ORV_LIST HalfOpenV1; // ORV_LTT_V1 through HalfOpenNode, oldest first
    uint32_t HalfOpenV1Cnt;
    ORV_LIST Waiting;         // ORV_LTT_WAIT records
    ORV_SH_LIST HashTable[1]; // HashMask + 1 buckets
} ORV_LTT_MGR;

static inline ORV_LTT_MGR *ORV_ELttMgrOf(const ORV_ENGINE *Engine)
{
    return static_cast<ORV_LTT_MGR *>(Engine->LttMgr);
}
static inline ORV_LTT *ORV_ELttOf(const ORV_FLOW_TCP_EXT *Ext)
{
    return static_cast<ORV_LTT *>(Ext->Ltt);
}
static inline ORV_FLOW_TCP_EXT *ORV_ELttExtOf(ORV_FLOW *Flow)
{
    return static_cast<ORV_FLOW_TCP_EXT *>(Flow->Ext);
}

// The platform's tunnel configuration for a flow key: NOTEXIST when no tunnel owns the key.
ORV_STATUS ORV_BaseQueryLttCfg(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, ORV_LTT_CFG *Cfg);

// The bucket of a tunnel id.
uint32_t _ORV_ELttHashBucket(const ORV_LTT_MGR *Mgr, uint32_t TunnelId);
ORV_LTT_V2 *_ORV_ELttFindEntry(ORV_LTT_MGR *Mgr, uint32_t TunnelId);

ORV_STATUS ORV_ELttCreateEngineLttMgr(ORV_ENGINE *Engine, uint32_t HashSize);
void ORV_ELttDestroyEngineLttMgr(ORV_ENGINE *Engine);
ORV_FLOW_TCP_EXT *ORV_ELttGetTunnelFlowById(ORV_ENGINE *Engine, uint32_t TunnelId);
ORV_FLOW_TCP_EXT *ORV_ELttGetEstablishedTunnelFlowById(ORV_ENGINE *Engine, uint32_t TunnelId);
// The established tunnel that carries an inner TCP connection: none while it is kept for its own
// tunnel made anew (the id may be a tunnel to another peer's by then, which carries nothing of it).
ORV_FLOW_TCP_EXT *ORV_ELttTunnelOfInner(ORV_FLOW *Inner);
// The tunnel's largest inner unit (IsMtu: what may be sent into it, else what it delivers);
// 0xFFFF when no tunnel has the id.
uint16_t ORV_ELttGetMaxUnit(ORV_ENGINE *Engine, uint32_t TunnelId, uint32_t L2HLen, BOOL IsMtu);

// Gives a tunnel flow its LTT; FALSE (reported with Notify) when it cannot have one.
BOOL _ORV_ELttAlloc(ORV_FLOW_TCP_EXT *Ext, BOOL Notify);
void _ORV_ELttFillTunnelInfo(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_INFO *Info);
void ORV_ELttNotify(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_STATUS Status, ORV_LTT_SLA Sla, QN_OPAQUE_PACKET *Packet);

// Packet: a SYN (its LTT SYN type recorded when it entered the engine), null when the handshake
// completed, or ORV_LTT_SYN_TIMER_PACKET when the SYN timer fired.
ORV_LTT_RESULT ORV_ELttProcessSyn(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet);
void ORV_ELttOnIdleTimeout(ORV_FLOW_TCP_EXT *Ext);
// A version 1 client tunnel whose links both ended starts again; TRUE when the flow is not kept.
BOOL ORV_ELttRestart(ORV_FLOW_TCP_EXT *Ext);
BOOL ORV_ELttTcpNoResponse(ORV_FLOW_TCP_EXT *Ext);
BOOL ORV_ELttIsMultiLtt(const ORV_FLOW_TCP_EXT *Ext);
void ORV_ELttReset(ORV_FLOW_TCP_EXT *Ext);
void ORV_ELttDestroyTunnel(ORV_FLOW_TCP_EXT *Ext);
// Ends a tunnel: a FIN or RST built here is fed to the engine, or the link pair is reset.
void _ORV_ELttTunnelEnd(ORV_FLOW_TCP_EXT *Ext, ORV_LTT_EOP Option);
// Milliseconds until the next call has work.
int32_t ORV_ELttProcessTimer(ORV_ENGINE *Engine);
QN_OPAQUE_PACKET *ORV_ELttDequeuePendingPacket(ORV_ENGINE *Engine, ORV_TRANSIT *Transit);
// Queues a packet the engine built for its run loop; OUTOFMEMORY (packet freed) without a record.
// A packet base carrying Transit for Packet; none: Packet is freed and counted as a resource
// discard.
ORV_PACKET_BASE *_ORV_ELttAcquireTransitBase(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
ORV_STATUS _ORV_ELttQueuePendingPacket(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
// The transit of packets a tunnel flow feeds to its own engine from the inner side.
void _ORV_ELttInnerTransit(const ORV_FLOW *Flow, ORV_TRANSIT *Transit);

// Resets an inner flow toward both its hosts; FALSE when it cannot be sent now.
BOOL ORV_ETcpSendInnerRst(ORV_FLOW_TCP_EXT *Inner);
// Whether an inner flow took data from its host (told it had arrived) that the far end has not
// acknowledged through the tunnel: bytes that a tunnel going takes with it.
BOOL _ORV_ELttInnerHoldsUnacked(const ORV_FLOW_TCP_EXT *Inner);
// An inner flow just reset toward its host for want of an established tunnel for the data it took
// from it, the far end not told: it waits, ended, for a tunnel made anew with its id to tell the
// far end there, as one reset when its tunnel went. FALSE when it cannot wait (no tunnel or wait
// record with its id, no fail wait, no memory): it is out of every list, for its caller to end.
BOOL _ORV_ELttInnerWaitsToTellReset(ORV_FLOW_TCP_EXT *Inner);
// A version 2 tunnel is up: the inner flows waiting for its id are served at the next timer call.
void _ORV_ELttTunnelUp(ORV_ENGINE *Engine);

// Inner flows of version 2 tunnels.
void ORV_ELttAddInnerFlow(ORV_FLOW_TCP_EXT *Tunnel, ORV_FLOW_TCP_EXT *Inner);
void ORV_ELttRemoveInnerFlow(ORV_FLOW_TCP_EXT *Inner);

// An engine-built control segment of a tunnel flow (SYN 0x02, SYN-ACK 0x12, ACK 0x10, FIN-ACK
// 0x11 or RST 0x04), as its inner side would send it, numbered from its links; null without memory.
QN_OPAQUE_PACKET *_ORV_ELttCreateInternalPacket(ORV_FLOW_TCP_EXT *Ext, uint8_t CtrlFlags);

// The tunnel-creating SYN of a flow key (sequence from the tick count), or null.
QN_OPAQUE_PACKET *_ORV_ELttCreateInternalSynPacket(ORV_ENGINE *Engine, const ORV_FLOW_KEY_I *Key, uint16_t Mss,
                                                   uint32_t SynFlags);

// The packet-level receive: an in-order (or, for U tunnels, skipped-ahead) data segment of a tunnel
// flow is cut into its records, each delivered toward the LAN side (after decryption for an
// encrypted tunnel). The segment's opaque packet is taken when every byte was used; otherwise it
// stays with the caller's engine packet. FALSE when an event (malformed, no resource) was reported.
BOOL ORV_ELttTunnelPacketToLan(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet, BOOL IsOutOfOrder);
// One inner packet out of the tunnel: its layer-2 header in front, protocol, flags, tunnel id and
// transit, then onto the pending list (or to decryption). Takes the packet.
void _ORV_ELttSendPacketLan(ORV_FLOW_TCP_EXT *Ext, QN_OPAQUE_PACKET *Packet, uint32_t L3Size, uint32_t L2Size);
ORV_STATUS _ORV_ELttCryptAsyncDecap(ORV_ENGINE *Engine, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
ORV_STATUS ORV_ELttCryptDecapCallback(QN_OPAQUE_PACKET *Packet, void *Context);
// A FIN on a tunnel whose WAN-to-LAN link has ended is answered (FIN-ACK or ACK); FALSE when the
// other link has already had its FIN acknowledged.
BOOL _ORV_ELttTunnelClose(ORV_FLOW_TCP_EXT *Ext, ORV_PACKET *Packet);

// Platform operations, run as configuration events on the engine's thread.
ORV_STATUS ORV_EngineLttCreate(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, uint8_t ShaperId, ORV_LTT_TYPE Type);
void ORV_EngineLttDestroy(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_LTT_EOP Option);
ORV_STATUS ORV_EngineLttQuery(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_LTT_INFO *Info);
ORV_STATUS ORV_EngineLttQueryByFlow(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, ORV_LTT_INFO *Info);
ORV_STATUS ORV_EngineLttGetTunnelStats(ORV_ENGINE *Engine, uint32_t TunnelId, ORV_TCP_FLOW_STATS *Stats,
                                       ORV_TCP_FLOW_STATS_INTERNAL *Internal);
ORV_STATUS ORV_EngineLttGetTunnelStatsByFlow(ORV_ENGINE *Engine, const ORV_FLOW_KEY *Key, ORV_TCP_FLOW_STATS *Stats,
                                             ORV_TCP_FLOW_STATS_INTERNAL *Internal);
// Replaces the event callback; Previous (optional) receives the one it had.
ORV_STATUS ORV_EngineLttSetCallback(ORV_ENGINE *Engine, ORV_LTT_CALLBACK_FN Callback,
                                    ORV_LTT_CALLBACK_FN *Previous = nullptr);
void ORV_EngineLttGetListenPorts(ORV_ENGINE *Engine, uint16_t *Ports, uint32_t Count);
ORV_STATUS ORV_EngineLttSetListenPorts(ORV_ENGINE *Engine, const uint16_t *Ports, uint32_t Count);
BOOL _ORV_ELttIsListenPort(ORV_ENGINE *Engine, uint16_t Port);

#endif
