// Records that the agent and the datapath exchange on IMC and on the dispatch notify channel,
// defined once for both sides. Host byte order: both ends run on one host.
#ifndef QN_CONF_RECORDS_H
#define QN_CONF_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_datapath_feature.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"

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

// QN_CONF_IP_MASK, an address with its prefix length, is in tessel/common/qn_conf_netio.h.

// ---- Sets (IMC module 7) ----

#define QN_IPSET_NAME_LEN 64
#define QN_IPSET_FILE_PATH_LEN 256
#define QN_IPSET_DOMAIN_LEN 256

typedef enum _QN_IPSET_TYPE {
    QN_IPSET_TYPE_SUPER = 0,
    QN_IPSET_TYPE_HASH_IP = 1,
    QN_IPSET_TYPE_HASH_IP_PORT = 2,
    QN_IPSET_TYPE_HASH_MAC = 3,
    QN_IPSET_TYPE_HASH_NET = 4,
    QN_IPSET_TYPE_HASH_NET_EXT = 5,
    QN_IPSET_TYPE_BITMAP_PORT = 6,
    QN_IPSET_TYPE_CNTARRAY_PORT = 7,
    __QN_IPSET_TYPE_MAX = 8,
} QN_IPSET_TYPE;

typedef enum _QN_CONF_IPSET_ENTRY_TYPE {
    QN_CONF_IPSET_ENTRY_TYPE_IP = 0,
    QN_CONF_IPSET_ENTRY_TYPE_PORT = 1,
    QN_CONF_IPSET_ENTRY_TYPE_IP_PORT = 2,
    QN_CONF_IPSET_ENTRY_TYPE_NET = 3,
    QN_CONF_IPSET_ENTRY_TYPE_NET_EXT = 4,
    QN_CONF_IPSET_ENTRY_TYPE_MAC = 5,
    QN_CONF_IPSET_ENTRY_TYPE_SUBSET = 6,
    __QN_CONF_IPSET_ENTRY_TYPE_MAX = 7,
} QN_CONF_IPSET_ENTRY_TYPE;

typedef enum _QN_CONF_IPSET_ENTRY_EXT_TYPE {
    QN_CONF_IPSET_ENTRY_EXT_TYPE_NONE = 0,
    QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID = 1,
    QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN = 2,
} QN_CONF_IPSET_ENTRY_EXT_TYPE;

typedef union _QN_CONF_IPSET_ADDR {
    uint32_t Ip; // IPv4 as a host-order number
    QN_IN6_ADDR Ip6;
} QN_CONF_IPSET_ADDR;

typedef struct _QN_CONF_IPSET_ENTRY_EXT {
    uint8_t Type; // QN_CONF_IPSET_ENTRY_EXT_TYPE
    uint8_t Pad[3];
    union {
        uint32_t PolicyId;
        char Domain[QN_IPSET_DOMAIN_LEN];
    };
} QN_CONF_IPSET_ENTRY_EXT;
static_assert(sizeof(QN_CONF_IPSET_ENTRY_EXT) == 260, "QN_CONF_IPSET_ENTRY_EXT layout");

typedef struct _QN_CONF_IPSET_QUERY_OPTION {
    BOOL IgnoreTimeOut;
    BOOL IsStrict;
    BOOL IsNeedDomain;
} QN_CONF_IPSET_QUERY_OPTION;
static_assert(sizeof(QN_CONF_IPSET_QUERY_OPTION) == 12, "QN_CONF_IPSET_QUERY_OPTION layout");

typedef struct _QN_CONF_IPSET_ENTRY_IP {
    QN_CONF_IPSET_ADDR Addr;
    uint8_t IpType;
    uint8_t Pad[3];
} QN_CONF_IPSET_ENTRY_IP;

typedef struct _QN_CONF_IPSET_ENTRY_PORT {
    uint16_t Port;
} QN_CONF_IPSET_ENTRY_PORT;

typedef struct _QN_CONF_IPSET_ENTRY_IP_PORT {
    QN_CONF_IPSET_ADDR Addr;
    uint8_t IpType;
    uint8_t Pad;
    uint16_t Port;
} QN_CONF_IPSET_ENTRY_IP_PORT;

typedef struct _QN_CONF_IPSET_ENTRY_NET {
    QN_CONF_IPSET_ADDR Addr;
    uint8_t IpType;
    uint8_t Mask;
    uint8_t Pad[2];
} QN_CONF_IPSET_ENTRY_NET;

typedef struct _QN_CONF_IPSET_ENTRY_NET_EXT {
    QN_CONF_IPSET_ADDR Addr;
    uint8_t IpType;
    uint8_t Mask;
    uint8_t Pad[2];
    QN_CONF_IPSET_ENTRY_EXT Ext;
} QN_CONF_IPSET_ENTRY_NET_EXT;
static_assert(sizeof(QN_CONF_IPSET_ENTRY_NET_EXT) == 280, "QN_CONF_IPSET_ENTRY_NET_EXT layout");

typedef struct _QN_CONF_IPSET_ENTRY_MAC {
    uint8_t Mac[6];
} QN_CONF_IPSET_ENTRY_MAC;

typedef struct _QN_CONF_IPSET_ENTRY_SUBSET {
    char Name[QN_IPSET_NAME_LEN];
} QN_CONF_IPSET_ENTRY_SUBSET;

// The element that add, del and query take.
typedef struct _QN_CONF_IPSET_ENTRY {
    uint8_t EntryType;         // QN_CONF_IPSET_ENTRY_TYPE
    uint8_t TimeOutAct;        // 1: hold the entry after its time-out
    uint8_t TimeOutUpdateType; // 1: an add only extends the deadlines
    uint8_t Pad;
    uint32_t TimeOut;     // seconds, 0 none
    uint32_t OriginalTtl; // seconds
    uint32_t OrchDomainSetId;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
    QN_CONF_IPSET_QUERY_OPTION QueryOption;
    union {
        QN_CONF_IPSET_ENTRY_IP IpEntry;
        QN_CONF_IPSET_ENTRY_PORT PortEntry;
        QN_CONF_IPSET_ENTRY_IP_PORT IpPortEntry;
        QN_CONF_IPSET_ENTRY_NET NetEntry;
        QN_CONF_IPSET_ENTRY_NET_EXT NetExtEntry;
        QN_CONF_IPSET_ENTRY_MAC MacEntry;
        QN_CONF_IPSET_ENTRY_SUBSET SubSetEntry;
    };
} QN_CONF_IPSET_ENTRY;
static_assert(sizeof(QN_CONF_IPSET_ENTRY) == 316, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, TimeOut) == 4, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, QueryOption) == 24, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, IpEntry) == 36, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, IpEntry.IpType) == 52, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, IpPortEntry.Port) == 54, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, NetEntry.Mask) == 53, "QN_CONF_IPSET_ENTRY layout");
static_assert(offsetof(QN_CONF_IPSET_ENTRY, NetExtEntry.Ext) == 56, "QN_CONF_IPSET_ENTRY layout");

typedef enum _QN_CONF_IPSET_OP_TYPE {
    QN_CONF_IPSET_OP_TYPE_CREATE = 0,
    QN_CONF_IPSET_OP_TYPE_DESTROY = 1,
    QN_CONF_IPSET_OP_TYPE_FLUSH = 2,
    QN_CONF_IPSET_OP_TYPE_RENAME = 3,
    QN_CONF_IPSET_OP_TYPE_DIFF = 4,
    QN_CONF_IPSET_OP_TYPE_MOVE = 5,
    QN_CONF_IPSET_OP_TYPE_ADD_ENTRY = 6,
    QN_CONF_IPSET_OP_TYPE_DEL_ENTRY = 7,
    QN_CONF_IPSET_OP_TYPE_TEST_ENTRY = 8,
    QN_CONF_IPSET_OP_TYPE_GET_ENTRIES = 9,
    QN_CONF_IPSET_OP_TYPE_GET_VERSION = 10,
    QN_CONF_IPSET_OP_TYPE_SET_VERSION = 11,
    QN_CONF_IPSET_OP_TYPE_GET_ENTRY_NUM = 12,
    QN_CONF_IPSET_OP_TYPE_GET_SET_NUM = 13,
    __QN_CONF_IPSET_OP_TYPE_MAX = 14,
} QN_CONF_IPSET_OP_TYPE;

typedef struct _QN_CONF_IPSET_CREATE_PARAM {
    uint8_t Type; // QN_IPSET_TYPE
    uint8_t Pad[3];
    uint32_t Size;
} QN_CONF_IPSET_CREATE_PARAM;

// RecurFlag is bit 0 of the byte; the other bits are ignored.
#define QN_CONF_IPSET_RECUR_FLAG_MASK 0x01U
typedef struct _QN_CONF_IPSET_DESTROY_PARAM {
    uint8_t RecurFlag;
} QN_CONF_IPSET_DESTROY_PARAM;

static inline uint8_t QN_ConfIpsetRecurFlag(const QN_CONF_IPSET_DESTROY_PARAM *Param)
{
    return static_cast<uint8_t>(Param->RecurFlag & QN_CONF_IPSET_RECUR_FLAG_MASK);
}

typedef struct _QN_CONF_IPSET_ADVANCED_OP_PARAM {
    char Name[QN_IPSET_NAME_LEN];
    char FilePath[QN_IPSET_FILE_PATH_LEN];
} QN_CONF_IPSET_ADVANCED_OP_PARAM;

// One set command: IMC module 7's payload and the parsed form of a set text command.
typedef struct _QN_CONF_IPSET {
    char Name[QN_IPSET_NAME_LEN];
    union {
        QN_CONF_IPSET_CREATE_PARAM CreateParam;
        QN_CONF_IPSET_DESTROY_PARAM DestroyParam;
        QN_CONF_IPSET_ADVANCED_OP_PARAM AdOpParam;
        QN_CONF_IPSET_ENTRY Entry;
        uint64_t Version;
    };
} QN_CONF_IPSET;
static_assert(sizeof(QN_CONF_IPSET) == 384, "QN_CONF_IPSET layout");
static_assert(offsetof(QN_CONF_IPSET, CreateParam.Size) == 68, "QN_CONF_IPSET layout");
static_assert(offsetof(QN_CONF_IPSET, AdOpParam.FilePath) == 128, "QN_CONF_IPSET layout");
static_assert(offsetof(QN_CONF_IPSET, Entry) == 64, "QN_CONF_IPSET layout");
static_assert(offsetof(QN_CONF_IPSET, Version) == 64, "QN_CONF_IPSET layout");

// The head of one set's entries in a GET_ENTRIES reply.
typedef struct _QN_IPSET_DATA_HEAD {
    int32_t IpSetId;
    char IpSetName[QN_IPSET_NAME_LEN];
    uint8_t IpSetType;
    uint8_t Pad[3];
    uint32_t EntryNum;
    uint32_t Ipv4EntryNum;
    uint32_t Ipv6EntryNum;
    // IpEntry: EntryNum entries of the type's entry size follow
} QN_IPSET_DATA_HEAD;
static_assert(sizeof(QN_IPSET_DATA_HEAD) == 84, "QN_IPSET_DATA_HEAD layout");
static_assert(offsetof(QN_IPSET_DATA_HEAD, IpSetType) == 68, "QN_IPSET_DATA_HEAD layout");
static_assert(offsetof(QN_IPSET_DATA_HEAD, EntryNum) == 72, "QN_IPSET_DATA_HEAD layout");
static_assert(offsetof(QN_IPSET_DATA_HEAD, Ipv6EntryNum) == 80, "QN_IPSET_DATA_HEAD layout");

// The GET_SET_NUM reply.
typedef struct _QN_STATUS_IPSET_SET_NUM {
    uint32_t ArraySize;
    uint32_t UseNum;
} QN_STATUS_IPSET_SET_NUM;
static_assert(sizeof(QN_STATUS_IPSET_SET_NUM) == 8, "QN_STATUS_IPSET_SET_NUM layout");

// ---- acknowledgements and WAN addresses ----

#define QN_CONF_ACK_IS_UPDATE 0x01U
#define QN_CONF_ACK_OLD_PERSISTENT 0x02U
#define QN_CONF_ACK_NEW_PERSISTENT 0x04U

// The reply to an add or a delete of a persistable object (links, link addresses, connections,
// duplicate connections, LANs, WANs, WAN sub-interfaces, shapers, rate limits).
typedef struct __attribute__((packed)) _QN_CONF_ACK {
    uint8_t Flags; // QN_CONF_ACK_*
    char PhyIfName[QN_CONF_IF_NAME_LEN];
} QN_CONF_ACK;

static_assert(sizeof(QN_CONF_ACK) == 17, "QN_CONF_ACK layout");
static_assert(offsetof(QN_CONF_ACK, PhyIfName) == 1, "QN_CONF_ACK layout");

typedef struct _QN_CONF_WAN_IP {
    uint32_t IpType; // QN_IN_ADDR_TYPE
    uint32_t GwIp;
    uint32_t CtrlFlowGwIp;
    QN_IN6_ADDR GwIp6;
    QN_IN6_ADDR CtrlFlowGwIp6;
    uint32_t DnsIp[2];
    QN_IN6_ADDR DnsIp6[2];
    char PhyIfName[QN_CONF_IF_NAME_LEN];
    uint32_t Reserved;
} QN_CONF_WAN_IP;

static_assert(sizeof(QN_CONF_WAN_IP) == 104, "QN_CONF_WAN_IP layout");
static_assert(offsetof(QN_CONF_WAN_IP, DnsIp) == 44, "QN_CONF_WAN_IP layout");
static_assert(offsetof(QN_CONF_WAN_IP, PhyIfName) == 84, "QN_CONF_WAN_IP layout");

// ---- shapers (IMC module 15) ----

typedef struct _QN_ENGINE_PRIORITY_BW {
    uint8_t Priority;
    uint8_t Pad[3];
    uint32_t Inkbps;
    uint32_t Outkbps;
} QN_ENGINE_PRIORITY_BW;

static_assert(sizeof(QN_ENGINE_PRIORITY_BW) == 12, "QN_ENGINE_PRIORITY_BW layout");

typedef struct _QN_CONF_ENGINE_BANDLIMIT_ {
    uint8_t ShaperId;
    uint8_t SharePriority;
    uint8_t Num; // used entries, 0 to 8
    uint8_t Pad;
    QN_ENGINE_PRIORITY_BW BandLimit[8];
} QN_CONF_ENGINE_BANDLIMIT;

static_assert(sizeof(QN_CONF_ENGINE_BANDLIMIT) == 100, "QN_CONF_ENGINE_BANDLIMIT layout");

typedef struct _QN_CONF_SHAPER {
    uint8_t ShaperId;
    uint8_t PersistentFlag; // bit 0
    uint8_t SharedNum;
    uint8_t Pad;
    uint32_t WanKbps;
    uint32_t WanInKbps;
    uint16_t InBurstMs;
    uint16_t OutBurstMs;
    uint8_t BandDist[8];
    QN_CONF_ENGINE_BANDLIMIT BandLimit;
    QN_CONF_ENGINE_BANDLIMIT GuaranteeBandLimit;
} QN_CONF_SHAPER;

static_assert(sizeof(QN_CONF_SHAPER) == 224, "QN_CONF_SHAPER layout");
static_assert(offsetof(QN_CONF_SHAPER, WanKbps) == 4, "QN_CONF_SHAPER layout");
static_assert(offsetof(QN_CONF_SHAPER, InBurstMs) == 12, "QN_CONF_SHAPER layout");
static_assert(offsetof(QN_CONF_SHAPER, BandDist) == 16, "QN_CONF_SHAPER layout");
static_assert(offsetof(QN_CONF_SHAPER, BandLimit) == 24, "QN_CONF_SHAPER layout");
static_assert(offsetof(QN_CONF_SHAPER, GuaranteeBandLimit) == 124, "QN_CONF_SHAPER layout");

#endif
