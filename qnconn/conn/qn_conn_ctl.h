// The control entry points through which the configuration handlers and the full configuration
// change tunnel connections and links: every connection change runs under g_ConAddDelMutex, and
// an add during a full configuration first takes its identifiers off the left-over tables.
#ifndef QN_CONN_CTL_H
#define QN_CONN_CTL_H

#include <stdint.h>

#include <mutex>

#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_ERR_OLD_CMD (-11207)

extern std::mutex g_ConAddDelMutex;

// Buddy and Ack may be null.
int QN_CtlConnAdd(QN_CONF_CONN *Conf, QN_CONF_CONN *Buddy, QN_CONF_ACK *Ack);
int QN_CtlConnDelete(QN_CONF_CONN *Conf, QN_CONF_ACK *Ack);
int QN_CtlConnDeleteById(uint32_t ConnId);
int QN_CtlConnPathChg(QN_CONF_LINK_PATH *Path);
// Ack: byte 0 of an acknowledgement or null.
int QN_CtlLinkAdd(uint8_t NetId, const QN_CONF_LINK *Conf, uint8_t *Ack);

#endif
