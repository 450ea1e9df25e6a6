// The connection manager: tunnel connections, duplicate-connection pairs and path changes go to
// the datapath's tunnel layer on IMC module 3; with history persistence the datapath's
// acknowledgement decides the stored copy. Results are 0 or a negative errno value (IMC,
// datapath or store result).
#ifndef QN_CONN_MANAGER_H
#define QN_CONN_MANAGER_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"

int32_t QN_AgentConnAdd(const QN_CONF_CONN *Conn, BOOL IsHistoryPersistent);
int32_t QN_AgentConnDel(const QN_CONF_CONN *Conn, BOOL IsHistoryPersistent);
int32_t QN_AgentConnPathChange(const QN_CONF_LINK_PATH *Path);
// Count records back to back (2 for a pair).
int32_t QN_AgentDupConnAdd(const QN_CONF_CONN *Conns, size_t Count, BOOL IsHistoryPersistent);
// The delete carries the pair's first record only.
int32_t QN_AgentDupConnDel(const QN_CONF_CONN *Conns, BOOL IsHistoryPersistent);
// Renewed keys of a connection or pair written into its stored copy: 0, -22 for a notice
// without id or keys or with key lengths beyond the record's fields, or the store's result.
int32_t QN_AgentConnCryptoSAUpdate(const QN_CON_CRYPTO_SA_NOTIFY *Notify);

// The record's log line for operations 18, 19, 24 and 25 (keys by their lengths only);
// nothing for another operation.
void _QN_ConfDumpConn(const QN_CONF_CONN *Conn, uint16_t Op);
void _QN_ConfDumpLinkPath(const QN_CONF_LINK_PATH *Path);

// Hands the core its datapath-notice hook.
void QN_ConnManagerRegister(void);

#endif
