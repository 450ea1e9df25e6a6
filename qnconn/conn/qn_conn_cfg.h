// Connection configuration: add, update, delete, re-create and path change of the connections the
// agent sends, the connection list the paged dump walks, and the queries the control wrappers ask
// before a re-create. Callers of the operations hold g_ConAddDelMutex.
#ifndef QN_CONN_CFG_H
#define QN_CONN_CFG_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_ERR_QNCONN_EXISTED (-11201)
#define QN_ERR_QNCONN_UNSUPPORTED_MODE (-11205)
#define QN_ERR_QNCONN_NO_SLAVE_CFG (-11206)
#define QN_ERR_QNCONN_TIMESTAMP_EXPIRED (-11207)
#define QN_ERR_QNCONN_UPDATE_NOT_ALLOWED (-11221)
#define QN_ERR_QNCONN_DUP_HALF_EXISTS (-11222)

// One connection as the paged dump writes it: the record applied (keys cleared), and the LTT part
// when it has engine tunnels.
typedef struct _QN_CONN_DUMP_VIEW {
    QN_IMC_CONN_INFO Info;
    bool HasLtt;
    QN_IMC_CONN_LTT_INFO Ltt;
    std::vector<QN_IMC_CONN_LTT_ENTRY_INFO> Entries;
} QN_CONN_DUMP_VIEW;
// The connection list in order of publication; Fn returns false to stop.
void QN_ConnWalk(const std::function<bool(const QN_CONN_DUMP_VIEW &)> &Fn);
uint32_t QN_ConnNumGet(void);
// Adds the id of every connection to the connection temp-id table.
void QN_ConnGenerateTempIdTable(void);

int QN_ConnAdd(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack);
int QN_ConnRecreate(const QN_CONF_CONN *Conf, const QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack);
int QN_ConnUpdateCryptoKey(const QN_CONF_CONN *Conf);
int QN_ConnDelete(const QN_CONF_CONN *Conf, QN_CONF_ACK *Ack);
int QN_ConnPathChg(const QN_CONF_LINK_PATH *Path);
uint8_t QN_ConnNextProbeTimeout(uint32_t ConnId);
uint8_t QN_ConnGetClearDFFlag(uint32_t ConnId);
uint8_t QN_ConnGetReportPmtuIgnored(uint32_t ConnId);

struct _QN_CONN;
// Runs Fn on every connection inside one read section (the per-second work).
void QN_ConnForEach_RCU(void (*Fn)(struct _QN_CONN *Conn));
// Withdraws every connection (the layer's stop); each is freed after a grace period.
void QN_ConnDeleteAll(void);
// Test and bench hook: replaces the connections with Count records (labels 1..Count, Tcp and Udp
// engine tunnels each), published without the decode so no WAN is needed.
void QN_ConnTestSeed(uint32_t Count, uint8_t Tcp, uint8_t Udp);

#endif
