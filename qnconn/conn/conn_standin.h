// Test hooks and least forms of the connection layer's stand-in: the connection objects (kept
// as their records, in list order, never leaving INIT) with their add, delete, re-create, key
// update and path change, the list walk of the paged dump, and the engine output of the packet
// paths.
#ifndef QN_CONN_STANDIN_H
#define QN_CONN_STANDIN_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "tessel/include/dpconf/qn_conf_records.h"

// Seeds Count connections (labels 1..Count) with Tcp and Udp LTT tunnels each.
void QN_ConnStandinSeedConns(uint32_t Count, uint8_t Tcp, uint8_t Udp);

// One connection as the paged dump writes it: the record, and the LTT part when it has one.
typedef struct _QN_CONN_STANDIN_VIEW {
    QN_IMC_CONN_INFO Info;
    bool HasLtt;
    QN_IMC_CONN_LTT_INFO Ltt;
    std::vector<QN_IMC_CONN_LTT_ENTRY_INFO> Entries;
} QN_CONN_STANDIN_VIEW;
// The connection list in order; Fn returns false to stop.
void QN_ConnStandinWalk(const std::function<bool(const QN_CONN_STANDIN_VIEW &)> &Fn);
uint32_t QN_ConnNumGet(void);
// Adds the id of every connection to the connection temp-id table.
void QN_ConnGenerateTempIdTable(void);

// The connection operations the control entry points call, under g_ConAddDelMutex.
int QN_ConnAdd(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack);
int QN_ConnRecreate(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack);
int QN_ConnUpdateCryptoKey(const QN_CONF_CONN *Conf);
int QN_ConnDelete(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack);
int QN_ConnPathChg(const QN_CONF_LINK_PATH *Path);
uint8_t QN_ConnNextProbeTimeout(uint32_t ConnId);
uint8_t QN_ConnGetClearDFFlag(uint32_t ConnId);
uint8_t QN_ConnGetReportPmtuIgnored(uint32_t ConnId);

// The WAN that connection ConnId leaves through (QN_ConnWanIdGet); one connection at a time,
// WanId 0 forgets it.
void QN_ConnStandinSetWanId(uint32_t ConnId, uint8_t WanId);

// The engine output last handed to a connection: Kind 'T' transmit, 'R' receive, 't' and 'r'
// the transparent connections; IfIndex as given (0 for the transparent ones); Count of all.
typedef struct _QN_CONN_STANDIN_CONT {
    char Kind;
    uint32_t IfIndex;
    uint32_t PolicyId;
    uint64_t Count;
} QN_CONN_STANDIN_CONT;
QN_CONN_STANDIN_CONT QN_ConnStandinLastCont(void);

#endif
