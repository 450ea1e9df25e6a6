// Transparent connections: one per flow tunnel of engine tunnel version 1. The engine's report
// of an established tunnel creates a half connection (no id, found by its tunnel addresses) and
// tells the agent; a TRANSPARENT configuration record with the same addresses gives it its id.
// The four packet roads carry the flow's packets between the pipeline, the engine and the WAN.
#ifndef QN_CONN_TRANS_H
#define QN_CONN_TRANS_H

#include <stdint.h>

#include <atomic>

#include "qnconn/conn/qn_conn.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QNC_NOTIFY_LTT_ESTABLISHED 64
#define QNC_NOTIFY_LTT_DESTROYED 65
#define QN_ERR_UNKNOW_IPTYPE (-10005)

// Addresses are 16 bytes, an IPv4 address in the first four (network order); ports in host
// order; IpType 0 IPv4, 1 IPv6.
typedef struct _QN_TRANS_CONN_TUPLE {
    uint8_t LocalIp[16];
    uint8_t PeerIp[16];
    uint16_t LocalPort;
    uint16_t PeerPort;
    int32_t IpType;
} QN_TRANS_CONN_TUPLE;

// Half connections (no id yet) and transparent connections bound to an id.
extern std::atomic<uint32_t> g_HalfConnNum;
extern std::atomic<uint32_t> g_ConnNum;

int QN_TransConnCreate(const QN_TRANS_CONN_TUPLE *Tuple, uint32_t PolicyId);
void QN_TransConnDestroy(const QN_TRANS_CONN_TUPLE *Tuple);
// 0, or -1 when no half connection has the record's addresses.
int _QN_TransConnAdd(const QN_CONF_CONN *Conf);
void _QN_TransConnRelease_NL(QN_CONN *Conn);
// A configuration delete of a bound transparent connection's id: it leaves the tables and goes
// after a grace period. False when no transparent connection has the id.
bool QN_TransConnDeleteById(uint32_t ConnId);
// The repeated UP report of a transparent connection: its tunnel addresses and the ports of its
// UDP tunnel.
void QN_TransConnReportUp(QN_CONN *Conn);
// Calls Fn for each half connection (not bound yet) in creation order, inside a read section and
// with the list held still; Fn returns false to end the walk.
void QN_TransConnHalfWalk(bool (*Fn)(const QN_CONN *Conn, void *Arg), void *Arg);
// Every transparent connection goes (the layer's stop).
void QN_TransConnFlush(void);

// The Ip4 value of a configuration record in host order, as the tunnel tuple holds it: the
// four bytes of 10.0.0.1 read as 1, 0, 0, 10 in memory.
uint32_t QN_TransConnIp4ToNet(uint32_t HostOrder);

#endif
