// Records that the agent and the datapath exchange on IMC and on the dispatch notify channel,
// defined once for both sides. Host byte order: both ends run on one host.
#ifndef QN_CONF_RECORDS_H
#define QN_CONF_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/include/qn_datapath_feature.h"

// IMC module 2, the datapath's control module.
typedef enum _QN_IMC_DATAPATH_OPTYPE {
    QN_IMC_DATAPATH_OPTYPE_NONE = 0,
    QN_IMC_DATAPATH_OPTYPE_KEEPALIVE = 1,
    QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_START = 2,
    QN_IMC_DATAPATH_OPTYPE_FULL_CONFIGURE_END = 3,
    QN_IMC_DATAPATH_OPTYPE_GET_FEATURE_LIST = 4,
    QN_IMC_DATAPATH_OPTYPE_GET_ENGINE_NUM = 5,
} QN_IMC_DATAPATH_OPTYPE;

// Reply of op 4: every feature flag, 0 or 1, in flag order.
typedef struct _QN_DP_FEATURE_LIST {
    uint32_t Features[QN_DATAPATH_FEATURE_MAX];
} QN_DP_FEATURE_LIST;
static_assert(sizeof(QN_DP_FEATURE_LIST) == 488, "feature list reply");

// Reply of op 5: the low 8 bits of the engine count.
typedef struct _QN_DP_ENGINE_NUM {
    uint16_t EngineNum;
} QN_DP_ENGINE_NUM;
static_assert(sizeof(QN_DP_ENGINE_NUM) == 2, "engine count reply");

// The value under which the agent announces a set flag to the controller.
#define _QN_DP_FEATURE_VALUE(Flag) (0x10000U + (uint32_t)(Flag))

// IMC module 13, the datapath's statistics: op 1 answers one QN_STATS_SHOW (qn_stats.h).
#define QN_IMC_STATS_OPTYPE_GET 1

// Datapath reports: notification module 3, type 30, a QN_DP_NOTIFY_INFO followed by DataNum
// packed records of the kind DataType names; URL audit records travel alone as type 29.
#define QN_DP_NOTIFY_MOD_DATAPATH 3
#define QN_DP_NOTIFY_TYPE_URL_AUDIT 29
#define QN_DP_NOTIFY_TYPE_REPORT 30

typedef enum _QN_DP_REPORT_TYPE {
    QN_DP_REPORT_TYPE_FLOW_STATS = 1,
    QN_DP_REPORT_TYPE_DOMAIN_AUDIT = 2,
    QN_DP_REPORT_TYPE_NAT_AUDIT = 3,
    QN_DP_REPORT_TYPE_FLOW_AUDIT = 4,
    QN_DP_REPORT_TYPE_BLOCK_LIST = 5,
    QN_DP_REPORT_TYPE_HALVERNLOG_ATKSCAN = 6,
    QN_DP_REPORT_TYPE_HALVERNLOG_ATKFLOOD = 7,
    QN_DP_REPORT_TYPE_HALVERNLOG_ATKSIG = 8,
    QN_DP_REPORT_TYPE_HALVERNLOG_IPS = 9,
    QN_DP_REPORT_TYPE_HALVERNLOG_AV = 10,
    QN_DP_REPORT_TYPE_FTP_AUDIT = 11,
    QN_DP_REPORT_TYPE_TELNET_AUDIT = 12,
    QN_DP_REPORT_TYPE_SMTP_AUDIT = 13,
    QN_DP_REPORT_TYPE_POP3_AUDIT = 14,
    QN_DP_REPORT_TYPE_NETBIOS_AUDIT = 15,
    QN_DP_REPORT_TYPE_HTTPS_AUDIT = 16,
    QN_DP_REPORT_TYPE_SSH_AUDIT = 17,
    QN_DP_REPORT_TYPE_SYSLOG_AUDIT = 18,
    QN_DP_REPORT_TYPE_IMAP_AUDIT = 19,
    QN_DP_REPORT_TYPE_MAX = 20,
} QN_DP_REPORT_TYPE;

typedef struct _QN_DP_NOTIFY_INFO {
    uint16_t DataType; // QN_DP_REPORT_TYPE
    uint16_t DataNum;  // records that follow
    uint32_t DataLen;  // bytes of the payload in use, this header included
    uint8_t Payload[];
} QN_DP_NOTIFY_INFO;
static_assert(sizeof(QN_DP_NOTIFY_INFO) == 8, "report header");
static_assert(offsetof(QN_DP_NOTIFY_INFO, DataNum) == 2, "report header");
static_assert(offsetof(QN_DP_NOTIFY_INFO, DataLen) == 4, "report header");

#endif
