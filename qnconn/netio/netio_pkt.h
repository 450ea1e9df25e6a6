// Packet input: header checks, reassembly hand-off, flow hash and tunnel marks, the worker input
// record and the hand-over to a datapath worker; the fallback route lookup; the registered
// output functions; the packet part of the NetIo start.
#ifndef QN_NETIO_PKT_H
#define QN_NETIO_PKT_H

#include <stdint.h>

#include "qnconn/base/qn_worker_input.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/include/qn_inet_addr.h"

// Packet check codes.
#define QN_ERR_PKT_TOO_SHORT (-16000)
#define QN_ERR_PKT_BAD_VERSION_NIBBLE (-16001)
#define QN_ERR_PKT_BAD_VERSION (-16002)
#define QN_ERR_PKT_BAD_HDR_LEN (-16003)
#define QN_ERR_PKT_BAD_TOTAL_LEN (-16004)
#define QN_ERR_PKT_TRUNCATED (-16005)
#define QN_ERR_PKT_LINK_SCOPE (-16006) // multicast, broadcast, or only meaningful on its link
#define QN_ERR_PKT_BAD_EXT_HDR (-16007)

#define QN_ETH_P_IP 0x0800
#define QN_ETH_P_IPV6 0x86dd

// Buffer around a received packet: head room for later tunnel headers, some tail room.
#define QN_NETIO_RX_HEADROOM 192
#define QN_NETIO_RX_TAILROOM 32

// 0: queued, kept, consumed or dropped (the descriptor is gone). Negative: not taken; the
// descriptor is freed and the caller's copy goes on unchanged.
int QN_NetIoPktProcess(QN_OPAQUE_PACKET *Pkt, uint8_t InType);
// The same, for packets that exist only in the datapath (DNS relay answers): a packet not taken
// leaves through the output function unchanged.
int QN_NetIoPktProcessOrPassOn(QN_OPAQUE_PACKET *Pkt, uint8_t InType);
// The header checks alone: 0, -115 (kept by reassembly) or a check code; *Taken as reassembly
// reports it.
int _QN_PktInCheckAndSetPktInfo(QN_OPAQUE_PACKET *Pkt, int *Taken);
int QN_NetIoInitPktHash(QN_OPAQUE_PACKET *Pkt, uint16_t L3Proto, uint8_t InType, uint32_t InId);

// Route lookup: 0, -17 when no output, -22 for a missing out pointer.
int QN_GetOutputInfo(uint32_t CtxId, QN_BE32 Src, QN_BE32 Dst, uint8_t InType, uint32_t InId, uint8_t *OutType,
                     int32_t *OutId);
int QN_GetOutputInfoIp6(uint32_t CtxId, const uint8_t *Src, const uint8_t *Dst, uint8_t InType, uint32_t InId,
                        uint8_t *OutType, int32_t *OutId);

typedef int (*QN_NETIO_OUTPUT_FUNC)(QN_OPAQUE_PACKET *Pkt);
typedef int (*QN_NETIO_STREAM_XMIT_FUNC)(uint8_t StreamId, const uint8_t *Data, uint32_t Length);
typedef int (*QN_NETIO_IP4_ROUTE_FUNC)(uint32_t CtxId, QN_BE32 Src, QN_BE32 Dst, uint8_t InType, uint32_t InId,
                                       uint8_t *OutType, int32_t *OutId);
typedef int (*QN_NETIO_IP6_ROUTE_FUNC)(uint32_t CtxId, const uint8_t *Src, const uint8_t *Dst, uint8_t InType,
                                       uint32_t InId, uint8_t *OutType, int32_t *OutId);

void QN_NetIoPacketRegOutPutFunc(QN_NETIO_OUTPUT_FUNC Func);
void QN_NetIoPacketRegToLocalFunc(QN_NETIO_OUTPUT_FUNC Func);
void QN_NetIoPacketRegStreamXmitFunc(QN_NETIO_STREAM_XMIT_FUNC Func);
void QN_NetIoRegGetIp4RouteInfoFunc(QN_NETIO_IP4_ROUTE_FUNC Func);
void QN_NetIoRegGetIp6RouteInfoFunc(QN_NETIO_IP6_ROUTE_FUNC Func);
QN_NETIO_OUTPUT_FUNC QN_NetIoPacketGetToLocalFunc(void);
QN_NETIO_STREAM_XMIT_FUNC QN_NetIoPacketGetStreamXmitFunc(void);

int QN_NetIoPktInit(void);
int QN_NetIoPktRelease(void);

// Hooks that exist for their callers and do nothing.
int QN_NetIoRegPktHook(uint32_t VpnId);
void QN_NetIoUnRegPktHook(uint32_t VpnId);
void QN_XmitUpdateTcpSynMss(QN_OPAQUE_PACKET *Pkt);
void QN_NetIoL2OnlyTransitSet(int Value);
int QN_NetIoIsL2OnlyTransitOn(void);

#endif
