// Diagnosis requests from the controller: the records a Diagnose_O2C message is converted into,
// the conversion with its limits, the entry that starts a log run or a capture, and the error
// report that tells the controller a diagnosis failed.
//
// Ownership: a log request's record belongs to the run once it is handed to
// QN_AgentReportDiagnoseLog; a capture request's holder belongs to the capture code once it is
// handed to its start or stop operation, in every outcome.
#ifndef QN_AGENT_DIAGNOSE_REQUEST_H
#define QN_AGENT_DIAGNOSE_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/format_convert.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_DIAGNOSE_TYPE {
    QN_DIAGNOSE_LOG = 0,
    QN_DIAGNOSE_ENGINE_STAT = 1,
    QN_DIAGNOSE_INTF_PKT_CAP = 2,
    QN_DIAGNOSE_OFF_LINE_DCPE_LOG = 3,
    QN_DIAGNOSE_TYPE_MAX = 4,
} QN_DIAGNOSE_TYPE;

typedef enum _QN_HTTP_METHOD {
    QN_HTTP_PUT = 0,
    QN_HTTP_POST = 1,
    QN_HTTP_DELETE = 2,
    QN_HTTP_METHOD_MAX = 3,
} QN_HTTP_METHOD;

typedef enum _QN_PKT_CAP_OP {
    QN_PKT_CAP_START = 0,
    QN_PKT_CAP_STOP = 1,
    QN_PKT_CAP_MAX_OP = 2,
} QN_PKT_CAP_OP;

enum _QN_DIAGNOSE_INTF_PCAP_LOGIC_RELATIONSHIP {
    QN_DIAGNOSE_INTF_PCAP_LOGIC_AND = 0,
    QN_DIAGNOSE_INTF_PCAP_LOGIC_OR = 1,
    QN_DIAGNOSE_INTF_PCAP_LOGIC_UNKNOW = 2,
};

#define QN_DIAGNOSE_LOG_ID_LEN 1024
#define QN_DIAGNOSE_URL_LEN 4096
#define QN_DIAGNOSE_CONTENT_MAX 128
#define QN_DIAGNOSE_PCAP_ID_LEN 64
#define QN_DIAGNOSE_PCAP_INTF_MAX 128
#define QN_DIAGNOSE_PCAP_LIST_MAX 100
#define QN_DIAGNOSE_PCAP_PROTO_LEN 32
#define QN_DIAGNOSE_PCAP_IFNAME_LEN 16
#define QN_DIAGNOSE_PCAP_DOMAIN_LEN 256
// Seconds of log history when the request names none: three days.
#define QN_DIAGNOSE_DEFAULT_LOG_DURATION 259200U

typedef struct _QN_DIAGNOSE_LOG_CONF {
    char LogId[QN_DIAGNOSE_LOG_ID_LEN];
    char Url[QN_DIAGNOSE_URL_LEN];
    uint64_t ExpiredTimestamp;
    uint32_t Method; // QN_HTTP_METHOD; any value passes the conversion
    uint32_t LogLevel;
    BOOL CollectAllFlag;
    uint32_t ContentNum;
    uint32_t Content[QN_DIAGNOSE_CONTENT_MAX];
    uint32_t LogDuration;
} QN_DIAGNOSE_LOG_CONF;

typedef struct _QN_INTF_PKT_CAP_CONDITION_HOST {
    uint32_t IpNum;
    uint32_t Ip[QN_DIAGNOSE_PCAP_LIST_MAX];
    uint32_t NetNum;
    QN_CONF_IP_MASK Net[QN_DIAGNOSE_PCAP_LIST_MAX];
    uint32_t DomainNum;
    char Domain[QN_DIAGNOSE_PCAP_LIST_MAX][QN_DIAGNOSE_PCAP_DOMAIN_LEN];
} QN_INTF_PKT_CAP_CONDITION_HOST;

typedef struct _QN_INTF_PKT_CAP_CONDITION {
    QN_INTF_PKT_CAP_CONDITION_HOST SrcHost;
    QN_INTF_PKT_CAP_CONDITION_HOST DstHost;
    uint32_t SrcPortNum;
    uint16_t SrcPort[QN_DIAGNOSE_PCAP_LIST_MAX];
    uint32_t DstPortNum;
    uint16_t DstPort[QN_DIAGNOSE_PCAP_LIST_MAX];
    uint32_t ProtocolNum;
    uint32_t SrcPortRangeNum;
    QN_AGENT_PORT_RANGE SrcPortRange[QN_DIAGNOSE_PCAP_LIST_MAX];
    uint32_t DstPortRangeNum;
    QN_AGENT_PORT_RANGE DstPortRange[QN_DIAGNOSE_PCAP_LIST_MAX];
    char Protocol[QN_DIAGNOSE_PCAP_LIST_MAX][QN_DIAGNOSE_PCAP_PROTO_LEN];
    char IfName[QN_DIAGNOSE_PCAP_IFNAME_LEN];
    uint32_t SrcDstLogicRelationship;
} QN_INTF_PKT_CAP_CONDITION;

typedef struct _QN_DIAGNOSE_INTF_PCAP_CONF {
    char PCapId[QN_DIAGNOSE_PCAP_ID_LEN];
    uint32_t PCapOp; // QN_PKT_CAP_OP
    uint32_t Timeout;
    uint32_t IntfNum;
    QN_INTF_PKT_CAP_CONDITION PcapCondition[QN_DIAGNOSE_PCAP_INTF_MAX];
    uint32_t PcapFileSize;
    uint32_t PcapFileCount;
    uint32_t SnapLen;
} QN_DIAGNOSE_INTF_PCAP_CONF;

typedef struct _QN_DIAGNOSE_CONF {
    QN_DIAGNOSE_LOG_CONF *DiagLogConf;
    QN_DIAGNOSE_INTF_PCAP_CONF *DiagIntfPcapConf;
} QN_DIAGNOSE_CONF;

// The entry for frame type 205: 0 once the diagnosis has started (or the capture stopped), else a
// negative errno. Failures before a start are not reported to the controller.
int QN_RequestDiagnoseResult(DiagnoseO2C *Diagnose);
int _QN_GetDiagnoseLogResult(DiagnoseO2C *DiagnosePb);
int _QN_GetDiagnoseIntfPktCap(DiagnoseO2C *DiagnosePb);

// Fills DiagConf (records from the agent allocator): 0, or -22/-75/-12 with nothing left behind.
int QN_AgentPbToConfDiagnose(const DiagnoseO2C *DiagPb, QN_DIAGNOSE_CONF *DiagConf);
int _QN_AgentPbToConfDiagnoseLog(const LogFile *DiagLogPb, QN_DIAGNOSE_LOG_CONF *DiagLogConf);
int _QN_AgentPbToConfDiagnosePktCapConf(const IntfPktCapConf *PcapPb, QN_DIAGNOSE_INTF_PCAP_CONF *PcapConf);
int _QN_AgentPbToConfDiagnosePktCapCondition(const IntfCapCondition *PcapConditionPb,
                                             QN_INTF_PKT_CAP_CONDITION *PcapConditionConf);
// Files one host text as an address, a network or a name.
int _QN_AgentPbToConfDiagnosePcapHost(const char *HostStr, QN_INTF_PKT_CAP_CONDITION_HOST *PcapHostConf);
// Frees both records of the holder and clears the pointers (not the holder itself).
void QN_AgentDiagnoseConfRelease(QN_DIAGNOSE_CONF *DiagConf);

// Sends a failure report (uploaded false, reason ErrCode) for the record's log id: 0, -22 when
// there is no log id, or the send's failure.
int QN_AgentReportDiagnoseError(uint32_t ErrCode, const QN_DIAGNOSE_LOG_CONF *DiagLogConf, uint32_t DiagType);

// Whether a controller-given id may name a folder: not empty, no "/" and not "." or "..".
BOOL QN_DiagnoseIdIsSafe(const char *Id);

#endif
