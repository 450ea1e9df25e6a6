// Connection and link reports: each connection-state notice of the datapath becomes one report
// to the controller (Type 415 for connections and tunnels, 417 for links); the controller's
// replies of a few kinds go back down to the datapath as 64-byte connection-state records.
#ifndef QN_CONN_REPORT_H
#define QN_CONN_REPORT_H

#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_con_state_notify.h"

// The datapath's event kinds used here.
#define QNC_NOTIFY_CONN_UP 0
#define QNC_NOTIFY_CONN_DOWN 1
#define QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT 2
#define QNC_NOTIFY_CONN_SRTT 3
#define QNC_NOTIFY_CONN_PATH_CHANGE_OK 4
#define QNC_NOTIFY_CONN_PROBE_REQ_TIMEOUT 6
#define QNC_NOTIFY_CONN_JITTER 8
#define QNC_NOTIFY_CONN_LOSSRATE 9
#define QNC_NOTIFY_CONN_RECREATED_RESULT 10
#define QNC_NOTIFY_LINK_UP 32
#define QNC_NOTIFY_LINK_DOWN 33
#define QNC_NOTIFY_LINK_SRTT 34
#define QNC_NOTIFY_LTT_ESTABLISHED 64
#define QNC_NOTIFY_LTT_DESTROYED 65
#define QNC_NOTIFY_LTT_PMTU_IGNORED 84
#define QNC_NOTIFY_SPEC_DUPCONN_UP 128

// The kinds of the reports' notifyType that differ from the datapath's.
#define QN_CON_NOTIFY_CONN_SRTT_DELAY 8
#define QN_CON_NOTIFY_CONN_SRTT_RECOVER 9
#define QN_CON_NOTIFY_CONN_LOSSRATE_ALARM 11
#define QN_CON_NOTIFY_CONN_LOSSRATE_RECOVER 12
#define QN_CON_NOTIFY_CONN_JITTER_ALARM 13
#define QN_CON_NOTIFY_CONN_JITTER_RECOVER 14
#define QN_CON_NOTIFY_CONN_RECREATED_RESULT 15

#define QN_MSG_TYPE_CONN_REPORT 415
#define QN_MSG_TYPE_LINK_REPORT 417

// Builds and sends the report of one notice: 0 or a negative errno value (the message is
// released on failure). A measured notice whose SubType is neither 0 nor 1 is logged and not
// reported (-EINVAL).
int _QN_ConnReport(QN_CON_STATE_NOTIFY *ConnNotify);
// The report's notifyType for a connection notice: 0 and *Out, or -EINVAL for a measured kind
// (3, 8, 9) whose SubType is neither 0 nor 1.
int _QN_ConnNotifyType(const QN_CON_STATE_NOTIFY *ConnNotify, uint32_t *Out);
// Whether the report of a connection notice is marked normal: 1, 0, or -1 for not marked.
int _QN_ConnReportNormal(uint8_t Type);
void _QN_ConnReportFill(QN_CON_STATE_NOTIFY *ConnNotify, ConnReportC2O *ConnReport, QN_MSG *PMsg);
int _QN_LinkReportFill(QN_MSG *PMsg, QN_CON_STATE_NOTIFY *ConnNotify, LinkReportC2O *LinkReport);
int QN_ProcConnReportReply(ConnReportC2O *ConnReport);
int QN_ProcLinkReportReply(LinkReportC2O *LinkReport);

#endif
