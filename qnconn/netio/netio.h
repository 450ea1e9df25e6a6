// The NetIo module: its start and release, its memory module, the flow tuples that feed the
// Toeplitz hash (tessel/common/toeplitz.h), and the process-wide switches and host hooks.
#ifndef QN_NETIO_H
#define QN_NETIO_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/five_tuple.h"
#include "tessel/common/opaque_packet.h"

#define QN_NETIO_VERSION "6.1.0.1436"

// NetIo's own codes, returned negated.
#define QN_ERR_NOHOOK 10001
#define QN_ERR_NOWAN 10002
#define QN_ERR_NOLAN 10003
#define QN_ERR_NOPHYIF 10004

// 0, -24 when already started, or the first failure (everything started is undone).
int QN_NetIoInit(void);
void QN_NetIoReleaseStep1(void);
void QN_NetIoReleaseStep2(void);
void QN_NetIoRelease(void);
const char *QN_NetIOVersion(void);

// Memory module "netio".
int QN_NetIoMemModRegister(void);
void QN_NetIoMemModUnregister(void);
int QN_NetIoMemModIdGet(void);
void *QN_NetIoMemZeroAlloc(size_t Size);
void *QN_NetIoMemZeroAllocAtomic(size_t Size);
void *QN_NetIoMemAlloc(size_t Size);
void QN_NetIoMemFree(void *Ptr);
void *QN_NetIoVmemZeroAlloc(size_t Size);
void *QN_NetIoVmemAlloc(size_t Size);
void QN_NetIoVmemFree(void *Ptr);

// Flow tuples. A fragment gets addresses only (and a warning). A tunnel packet's inner ports
// take part only while global argument 73 (g_IsMatchInner5Tuple, the switch the key parser
// reads too) is on (not 0).
void QN_NetIoGet5TupleFromPkt(const QN_OPAQUE_PACKET *Pkt, QN_5TUPLE *Tuple);
void QN_NetIoGet5TupleFromPktForTunnel(const QN_OPAQUE_PACKET *Pkt, QN_5TUPLE *Tuple);
// Source MAC bytes first as given, then the second.
uint32_t QN_DoCalcToeplitzHashMac(const uint8_t *Mac1, const uint8_t *Mac2);
uint32_t QN_DoCalcRRHashIPv4(void);
int QN_NetIoIsConnPkt(const QN_OPAQUE_PACKET *Pkt, uint8_t InType, uint32_t InId);

// Switches (read without locks).
void QN_NetIoBypassSet(uint32_t On);
uint32_t QN_NetIoIsBypass(void);
void QN_NetIoDpBypassSet(int Value);
int QN_NetIoIsDpBypass(void);
void QN_NetIoPktDebugLevelSet(uint32_t Level);
uint32_t QN_NetIoPktDebugLevelGet(void);
void QN_NetIoDebugFilterProtoSet(uint32_t Proto);
uint32_t QN_NetIoDebugFilterProtoGet(void);
int QN_NetIoPlatformIsPop(void);

// Host hooks from the start record.
typedef int (*QN_NETWORK_PROTECT_FUNC)(void *Arg);
typedef int (*QN_IO_EVENT_REGISTER_FUNC)(uint32_t Id, uint32_t EventType, uint32_t Value);
typedef int (*QN_IO_EVENT_UNREGISTER_FUNC)(uint32_t Id);
typedef struct _QN_IO_EVENT_LISTENER_OPS {
    QN_IO_EVENT_REGISTER_FUNC Register;
    QN_IO_EVENT_UNREGISTER_FUNC Unregister;
} QN_IO_EVENT_LISTENER_OPS;

#define QN_DP_IO_EVENT_DNS_RELAY 1

void QN_NetworkProtectSet(QN_NETWORK_PROTECT_FUNC Func);
int QN_NetioNetworkProtect(void *Arg);
void QN_IoEventListenerOpSet(const QN_IO_EVENT_LISTENER_OPS *Ops);
int QN_DpIoEventRegister(uint32_t Id, uint32_t EventType, uint32_t Value);
int QN_DpIoEventUnRegister(uint32_t Id);
// Event type 1 hands the id to the DNS relay's receive; others -95.
int QN_DpIoEventHandler(uint32_t EventType, const void *Id);

#endif
