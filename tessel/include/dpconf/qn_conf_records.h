// Records that the agent and the datapath exchange on IMC and on the dispatch notify channel,
// defined once for both sides. Host byte order: both ends run on one host.
#ifndef QN_CONF_RECORDS_H
#define QN_CONF_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/five_tuple.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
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

// ---- Access names (IMC module 6) ----

#define QN_CONF_ACS_NAME_LEN 64
#define QN_CONF_ACS_DOMAIN_LEN 256

typedef enum _QN_CONF_ACS_OP_TYPE {
    QN_CONF_ACS_OP_TYPE_CREATE = 0,
    QN_CONF_ACS_OP_TYPE_DESTROY = 1,
    QN_CONF_ACS_OP_TYPE_FLUSH = 2,
    QN_CONF_ACS_OP_TYPE_TEST_EXISTED = 3,
    QN_CONF_ACS_OP_TYPE_ADD_ENTRY = 4,
    QN_CONF_ACS_OP_TYPE_DEL_ENTRY = 5,
    QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH = 6,
    QN_CONF_ACS_OP_TYPE_SET_PROBE = 7,
    QN_CONF_ACS_OP_TYPE_GET_PROBE = 8,
    QN_CONF_ACS_OP_TYPE_RESET_HASH_BIT = 9,
    QN_CONF_ACS_OP_TYPE_FLUSH_AND_RESET_HASH_BIT = 10,
    QN_CONF_ACS_OP_TYPE_LAST = 11,
} _QN_CONF_ACS_OP_TYPE;

#define QN_CONF_ACS_ENTRY_TYPE_DOMAIN 0
#define QN_CONF_ACS_ENTRY_TYPE_IP 1

typedef struct _QN_CONF_ACS_DOMAIN_ENTRY {
    char Domain[QN_CONF_ACS_DOMAIN_LEN]; // NUL-terminated when shorter
    uint32_t OrchDomainSetId;
    uint32_t OrchAppId;
} QN_CONF_ACS_DOMAIN_ENTRY;
static_assert(sizeof(QN_CONF_ACS_DOMAIN_ENTRY) == 264, "QN_CONF_ACS_DOMAIN_ENTRY layout");
static_assert(offsetof(QN_CONF_ACS_DOMAIN_ENTRY, OrchDomainSetId) == 256, "QN_CONF_ACS_DOMAIN_ENTRY layout");
static_assert(offsetof(QN_CONF_ACS_DOMAIN_ENTRY, OrchAppId) == 260, "QN_CONF_ACS_DOMAIN_ENTRY layout");

typedef struct _QN_CONF_ACS_IP_ENTRY {
    QN_IP_TYPE_ADDR Ip;
    uint8_t Mask; // prefix length
    uint8_t MaskPad[3];
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
} QN_CONF_ACS_IP_ENTRY;
static_assert(sizeof(QN_CONF_ACS_IP_ENTRY) == 32, "QN_CONF_ACS_IP_ENTRY layout");
static_assert(offsetof(QN_CONF_ACS_IP_ENTRY, Mask) == 20, "QN_CONF_ACS_IP_ENTRY layout");
static_assert(offsetof(QN_CONF_ACS_IP_ENTRY, OrchIpSetId) == 24, "QN_CONF_ACS_IP_ENTRY layout");
static_assert(offsetof(QN_CONF_ACS_IP_ENTRY, OrchAppId) == 28, "QN_CONF_ACS_IP_ENTRY layout");

// One entry: Type 0 a domain, any other value a prefix.
typedef struct _QN_CONF_ACS_ENTRY {
    uint8_t Type;
    uint8_t Pad[3];
    union {
        QN_CONF_ACS_DOMAIN_ENTRY DomainEntry;
        QN_CONF_ACS_IP_ENTRY IpEntry;
    };
} QN_CONF_ACS_ENTRY;
static_assert(sizeof(QN_CONF_ACS_ENTRY) == 268, "QN_CONF_ACS_ENTRY layout");
static_assert(offsetof(QN_CONF_ACS_ENTRY, DomainEntry) == 4, "QN_CONF_ACS_ENTRY layout");

// A TLV of a batch: Value holds Len bytes laid out as a domain entry (Type 0) or an IP entry.
typedef struct _QN_CONF_ACS_ENTRY_BATCH_TLV {
    uint16_t Type;
    uint16_t Len;
    uint8_t Value[];
} QN_CONF_ACS_ENTRY_BATCH_TLV;
static_assert(sizeof(QN_CONF_ACS_ENTRY_BATCH_TLV) == 4, "QN_CONF_ACS_ENTRY_BATCH_TLV layout");

// Lenth bytes of TLVs follow, also past the end of the 344-byte record.
typedef struct _QN_CONF_ACS_ENTRY_BATCH {
    uint16_t Lenth;
    uint16_t Count; // not read
    uint8_t Tlv[];
} QN_CONF_ACS_ENTRY_BATCH;
static_assert(sizeof(QN_CONF_ACS_ENTRY_BATCH) == 4, "QN_CONF_ACS_ENTRY_BATCH layout");

#define QN_CONF_ACS_PROBE_TARGET_TYPE_DOMAIN 0
#define QN_CONF_ACS_PROBE_TARGET_TYPE_IP 1

typedef struct _QN_CONF_ACS_PROBE_TARGET {
    uint32_t Type;
    union {
        char Domain[QN_CONF_ACS_DOMAIN_LEN];
        QN_IP_TYPE_ADDR Ip;
    };
} QN_CONF_ACS_PROBE_TARGET;
static_assert(sizeof(QN_CONF_ACS_PROBE_TARGET) == 260, "QN_CONF_ACS_PROBE_TARGET layout");

typedef struct _QN_CONF_ACS_PROBE {
    uint32_t IpType; // 1 IPv6, else IPv4
    uint8_t ProtocolNum;
    uint8_t TargetNum;
    uint8_t Pad[2];
    uint32_t Protocol[1];
    QN_CONF_ACS_PROBE_TARGET Target[1];
    uint16_t DstPort;
    uint8_t Pad2[2];
} QN_CONF_ACS_PROBE;
static_assert(sizeof(QN_CONF_ACS_PROBE) == 276, "QN_CONF_ACS_PROBE layout");
static_assert(offsetof(QN_CONF_ACS_PROBE, ProtocolNum) == 4, "QN_CONF_ACS_PROBE layout");
static_assert(offsetof(QN_CONF_ACS_PROBE, TargetNum) == 5, "QN_CONF_ACS_PROBE layout");
static_assert(offsetof(QN_CONF_ACS_PROBE, Protocol) == 8, "QN_CONF_ACS_PROBE layout");
static_assert(offsetof(QN_CONF_ACS_PROBE, Target) == 12, "QN_CONF_ACS_PROBE layout");
static_assert(offsetof(QN_CONF_ACS_PROBE, DstPort) == 272, "QN_CONF_ACS_PROBE layout");

// The payload of IMC module 6. OpType is not read: the IMC header's operation rules.
typedef struct _QN_CONF_ACS {
    uint8_t OpType;
    char Name[QN_CONF_ACS_NAME_LEN]; // NUL-terminated when shorter
    uint8_t Pad[3];
    union {
        struct {
            uint32_t DomainSize;
            uint32_t IpSize;
        };
        QN_CONF_ACS_ENTRY Entry;
        QN_CONF_ACS_ENTRY_BATCH BatchEntry;
        QN_CONF_ACS_PROBE Probe;
    };
} QN_CONF_ACS;
static_assert(sizeof(QN_CONF_ACS) == 344, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, Name) == 1, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, DomainSize) == 68, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, IpSize) == 72, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, Entry) == 68, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, Entry.DomainEntry) == 72, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, BatchEntry.Tlv) == 72, "QN_CONF_ACS layout");
static_assert(offsetof(QN_CONF_ACS, Probe) == 68, "QN_CONF_ACS layout");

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
// IMC modules 3 and 5: the connection layer's and packet I/O's operations.
typedef enum _QN_IMC_TYPE_CONN {
    QN_IMC_TYPE_CONN_ADD_CPEIP = 5,
    QN_IMC_TYPE_CONN_DEL_CPEIP = 6,
    QN_IMC_TYPE_CONN_ADD_POPIP = 9,
    QN_IMC_TYPE_CONN_DEL_POPIP = 10,
    QN_IMC_TYPE_CONN_ADD_LINK = 13,
    QN_IMC_TYPE_CONN_DEL_LINK = 14,
    QN_IMC_TYPE_CONN_GET_LINK = 16,
    QN_IMC_TYPE_CONN_GET_LINK_ALL = 17,
    QN_IMC_TYPE_CONN_ADD_TUNNEL = 18,
    QN_IMC_TYPE_CONN_DEL_TUNNEL = 19,
    QN_IMC_TYPE_CONN_PATHCHG_TUNNEL = 21,
    QN_IMC_TYPE_CONN_GET_TUNNEL_ALL = 23,
    QN_IMC_TYPE_CONN_ADD_DUPCONN = 24,
    QN_IMC_TYPE_CONN_DEL_DUPCONN = 25,
    QN_IMC_TYPE_CONN_UDP_CMD = 26,
    QN_IMC_TYPE_CONN_GET_ENGINE_STAT = 32,
} QN_IMC_TYPE_CONN;

typedef enum _QN_IMC_NETIO_OPTYPE {
    QN_IMC_NETIO_OPTYPE_ADD_IF = 1,
    QN_IMC_NETIO_OPTYPE_DEL_IF = 3,
    QN_IMC_NETIO_OPTYPE_GET_IF = 4,
    QN_IMC_NETIO_OPTYPE_GET_IF_ALL = 5,
    QN_IMC_NETIO_OPTYPE_GET_IF_ALL_BY_VPN_ID = 6,
    QN_IMC_NETIO_OPTYPE_ADD_LANIF = 8,
    QN_IMC_NETIO_OPTYPE_DEL_LANIF = 9,
    QN_IMC_NETIO_OPTYPE_GET_LANIF = 10,
    QN_IMC_NETIO_OPTYPE_GET_LANIF_ALL = 11,
    QN_IMC_NETIO_OPTYPE_GET_LANIF_ALL_BY_VPN_ID = 12,
    QN_IMC_NETIO_OPTYPE_ADD_WANIF = 13,
    QN_IMC_NETIO_OPTYPE_DEL_WANIF = 14,
    QN_IMC_NETIO_OPTYPE_UPDIP_WANIF = 15,
    QN_IMC_NETIO_OPTYPE_GET_WANIF = 16,
    QN_IMC_NETIO_OPTYPE_GET_WANIF_ALL = 17,
    QN_IMC_NETIO_OPTYPE_GET_WANIF_ALL_BY_VPN_ID = 18,
    QN_IMC_NETIO_OPTYPE_SET_IP_INCLUDE_FILTER = 23,
    QN_IMC_NETIO_OPTYPE_SET_IP_EXCLUDE_FILTER = 24,
    QN_IMC_NETIO_OPTYPE_ENABLE_VPN = 29,
    QN_IMC_NETIO_OPTYPE_SET_L2ONLYTRANSIT = 30,
    QN_IMC_NETIO_OPTYPE_GET_L2ONLYTRANSIT = 31,
    QN_IMC_NETIO_OPTYPE_ADD_WAN_SUBIF = 32,
    QN_IMC_NETIO_OPTYPE_DEL_WAN_SUBIF = 33,
    QN_IMC_NETIO_OPTYPE_GET_WAN_SUBIF_BY_VPN_ID = 35,
} QN_IMC_NETIO_OPTYPE;

// Datapath area codes the agent tells apart.
#define QN_ERR_QNCONN_LINK_NOT_EXIST 11005
#define QN_ERR_QNCONN_LINK_FULL 11012

// ---- the acknowledgement ----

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

// ---- links and link addresses ----

typedef enum _QN_CONF_LINK_TYPE {
    QN_CONF_LINK_TYPE_P2P = 0,
    QN_CONF_LINK_TYPE_C2P = 1,
    QN_CONF_LINK_TYPE_C2C = 2,
} QN_CONF_LINK_TYPE;

typedef enum _QN_CONF_LINK_MODE {
    QN_CONF_LINK_MODE_UDP = 0,
    QN_CONF_LINK_MODE_RAW = 1,
} QN_CONF_LINK_MODE;

#define QN_CONF_LINK_ID_MAX 0xFFFFFFU
// Byte 4 of the link.
#define QN_CONF_LINK_ROLE 0x01U
#define QN_CONF_LINK_SIMU 0x02U
#define QN_CONF_LINK_TYPE_SHIFT 2
#define QN_CONF_LINK_TYPE_MASK 0x0CU
#define QN_CONF_LINK_PERSISTENT 0x10U
#define QN_CONF_LINK_IPV6 0x20U
#define QN_CONF_LINK_LEASED 0x40U

typedef struct _QN_CONF_LINK {
    uint32_t IdWord; // NetId in bits 0-7, LinkId in bits 8-31
    uint8_t Flags;   // QN_CONF_LINK_ROLE ... QN_CONF_LINK_LEASED
    uint8_t Reserved[3];
    uint32_t Mode; // QN_CONF_LINK_MODE
    uint8_t Thresh;
    uint8_t ProtoVersion;
    uint8_t WanId;
    uint8_t PeerSiteIpId;
    uint32_t LocalVpnId;
    uint32_t PeerVpnId;
    uint16_t LocalSitePort;
    uint16_t PeerSitePort;
    uint32_t PeerSiteId;
    uint32_t PeerCustomerId;
    uint8_t KeepaliveInterval;
    uint8_t KeepaliveTimeout;
    uint8_t Reserved2[2];
} QN_CONF_LINK;

static_assert(sizeof(QN_CONF_LINK) == 40, "QN_CONF_LINK layout");
static_assert(offsetof(QN_CONF_LINK, Mode) == 8, "QN_CONF_LINK layout");
static_assert(offsetof(QN_CONF_LINK, LocalVpnId) == 16, "QN_CONF_LINK layout");
static_assert(offsetof(QN_CONF_LINK, LocalSitePort) == 24, "QN_CONF_LINK layout");
static_assert(offsetof(QN_CONF_LINK, PeerSiteId) == 28, "QN_CONF_LINK layout");
static_assert(offsetof(QN_CONF_LINK, KeepaliveInterval) == 36, "QN_CONF_LINK layout");

static inline uint8_t QN_ConfLinkNetId(const QN_CONF_LINK *Link)
{
    return static_cast<uint8_t>(Link->IdWord & 0xFFU);
}
static inline uint32_t QN_ConfLinkId(const QN_CONF_LINK *Link)
{
    return Link->IdWord >> 8;
}
static inline void QN_ConfLinkSetIds(QN_CONF_LINK *Link, uint8_t NetId, uint32_t LinkId)
{
    Link->IdWord = ((LinkId & QN_CONF_LINK_ID_MAX) << 8) | NetId;
}
static inline uint8_t QN_ConfLinkType(const QN_CONF_LINK *Link)
{
    return static_cast<uint8_t>((Link->Flags & QN_CONF_LINK_TYPE_MASK) >> QN_CONF_LINK_TYPE_SHIFT);
}

#define QN_CONF_LINK_IP_TYPE_CPE 1
#define QN_CONF_LINK_IP_TYPE_POP 2
// Byte 2 of the link address.
#define QN_CONF_LINK_IP_PERSISTENT 0x01U
#define QN_CONF_LINK_IP_HAS_IPV4 0x02U
#define QN_CONF_LINK_IP_HAS_IPV6 0x04U

typedef struct _QN_CONF_LINK_IP_ENTRY {
    uint8_t Type; // QN_CONF_LINK_IP_TYPE_*
    uint8_t SiteIpId;
    uint8_t Flags; // QN_CONF_LINK_IP_*
    uint8_t Reserved;
    uint32_t CustomerId;
    uint32_t SiteId;
    uint32_t VpnId;
    uint32_t Ip4Addr; // host byte order
    QN_IN6_ADDR Ip6Addr;
} QN_CONF_LINK_IP_ENTRY;

static_assert(sizeof(QN_CONF_LINK_IP_ENTRY) == 36, "QN_CONF_LINK_IP_ENTRY layout");
static_assert(offsetof(QN_CONF_LINK_IP_ENTRY, SiteId) == 8, "QN_CONF_LINK_IP_ENTRY layout");
static_assert(offsetof(QN_CONF_LINK_IP_ENTRY, Ip6Addr) == 20, "QN_CONF_LINK_IP_ENTRY layout");

// ---- a new path of a tunnel connection ----

#define QN_CONF_CONN_PATH_MAX 6
// The connection id word of the connection and path records: Label bits 0-20, Vni 21-23,
// NetId 24-31.
#define QN_CONF_CONN_LABEL_MASK 0x1FFFFFU
#define QN_CONF_CONN_VNI_SHIFT 21
#define QN_CONF_CONN_VNI_MASK 0x7U
#define QN_CONF_CONN_NETID_SHIFT 24
#define QN_CONF_CONN_NETID_MASK 0xFFU

static inline uint32_t QN_ConfConnIdWord(uint32_t Label, uint32_t Vni, uint32_t NetId)
{
    return (Label & QN_CONF_CONN_LABEL_MASK) | ((Vni & QN_CONF_CONN_VNI_MASK) << QN_CONF_CONN_VNI_SHIFT) |
           ((NetId & QN_CONF_CONN_NETID_MASK) << QN_CONF_CONN_NETID_SHIFT);
}

typedef struct _QN_CONF_LINK_PATH {
    uint32_t IdWord; // QN_ConfConnIdWord
    uint32_t SessionId;
    int32_t Path[QN_CONF_CONN_PATH_MAX];
    uint8_t LinkNum;
    uint8_t ProtoVersion;
    uint16_t InitRtt;
    uint8_t Reserved[4];
    uint64_t TimeStamp;
} QN_CONF_LINK_PATH;

static_assert(sizeof(QN_CONF_LINK_PATH) == 48, "QN_CONF_LINK_PATH layout");
static_assert(offsetof(QN_CONF_LINK_PATH, Path) == 8, "QN_CONF_LINK_PATH layout");
static_assert(offsetof(QN_CONF_LINK_PATH, LinkNum) == 32, "QN_CONF_LINK_PATH layout");
static_assert(offsetof(QN_CONF_LINK_PATH, InitRtt) == 34, "QN_CONF_LINK_PATH layout");
static_assert(offsetof(QN_CONF_LINK_PATH, TimeStamp) == 40, "QN_CONF_LINK_PATH layout");

// ---- WAN address update and sub-interfaces ----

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

typedef struct _QN_CONF_WAN_SUBIF {
    uint8_t WanId;
    char PhyIfName[QN_CONF_IF_NAME_LEN];
    uint8_t Reserved[7];
} QN_CONF_WAN_SUBIF;

static_assert(sizeof(QN_CONF_WAN_SUBIF) == 24, "QN_CONF_WAN_SUBIF layout");

typedef struct _QN_CONF_WAN_SUBIF_COMM {
    char IfName[QN_CONF_IF_NAME_LEN];
    uint8_t Type;
    uint8_t Reserved[3];
    uint32_t MasterIp; // network byte order
    uint32_t GwIp;     // network byte order
    QN_IN6_ADDR MasterIp6;
    QN_IN6_ADDR GwIp6;
    uint8_t MasterIpMask;
    uint8_t MasterIp6Mask;
    uint8_t Reserved2[2];
} QN_CONF_WAN_SUBIF_COMM;

static_assert(sizeof(QN_CONF_WAN_SUBIF_COMM) == 64, "QN_CONF_WAN_SUBIF_COMM layout");
static_assert(offsetof(QN_CONF_WAN_SUBIF_COMM, MasterIpMask) == 60, "QN_CONF_WAN_SUBIF_COMM layout");

// ---- multi-record reads and the link read ----

#define QN_CONF_MULTI_MAX_DATA_LEN 61440U

typedef struct _QN_CONF_MULTI_REQUEST_HEAD {
    uint32_t Offset;
    uint32_t MaxCount;   // 0: no limit
    uint32_t MaxDataLen; // 0 or above QN_CONF_MULTI_MAX_DATA_LEN: QN_CONF_MULTI_MAX_DATA_LEN
} QN_CONF_MULTI_REQUEST_HEAD;

static_assert(sizeof(QN_CONF_MULTI_REQUEST_HEAD) == 12, "QN_CONF_MULTI_REQUEST_HEAD layout");

typedef struct _QN_CONF_MULTI_ENTRY_MSG_HEAD {
    uint32_t TotalCount;
    uint32_t Count;
    uint32_t NextOffset;
    uint8_t IsLastEntry;
    uint8_t Pad1[3];
    uint32_t DataLen; // bytes of entries after the head
} QN_CONF_MULTI_ENTRY_MSG_HEAD;

static_assert(sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD) == 20, "QN_CONF_MULTI_ENTRY_MSG_HEAD layout");

typedef struct _QN_IMC_LINK_GET_REQ {
    uint32_t IdWord; // NetId in bits 0-7, LinkId in bits 8-31
} QN_IMC_LINK_GET_REQ;

typedef struct _QN_STATS_LINK {
    uint16_t Jitter;
    uint16_t RealTimeJitter;
    uint16_t Latency;
    uint16_t RealTimeLatency;
    uint16_t RcvLossRate;
    uint16_t SndLossRate;
    uint16_t RealTimeRcvLossRate;
    uint16_t RealTimeSndLossRate;
    uint64_t SendBytes;
    uint64_t RecvBytes;
    uint32_t SendPkts;
    uint32_t RecvPkts;
    uint32_t SendCtrls;
    uint32_t RecvCtrls;
} QN_STATS_LINK;

static_assert(sizeof(QN_STATS_LINK) == 48, "QN_STATS_LINK layout");

typedef struct _QN_IMC_LINK_INFO {
    QN_CONF_IP_MASK LocalIp;
    QN_CONF_IP_MASK PeerIp;
    uint8_t LastReplyRxTicks;
    uint8_t LastRequestTxTicks;
    uint16_t Mtu;
    QN_CONF_LINK LinkConf;
    uint8_t Pad[4];
    QN_STATS_LINK LinkStats;
} QN_IMC_LINK_INFO;

static_assert(sizeof(QN_IMC_LINK_INFO) == 136, "QN_IMC_LINK_INFO layout");
static_assert(offsetof(QN_IMC_LINK_INFO, LinkConf) == 44, "QN_IMC_LINK_INFO layout");
static_assert(offsetof(QN_IMC_LINK_INFO, LinkStats) == 88, "QN_IMC_LINK_INFO layout");

// ---- connections as the connection list carries them ----

#define QN_CONF_CONN_LEN 624
// In the connection record: the label word (Label bits 0-20, Vni 21-23, NetId 24-31) and
// the tunnel counts.
#define QN_CONF_CONN_LABEL_WORD_OFFSET 4
#define QN_CONF_CONN_TCP_TUN_NUM_OFFSET 143
#define QN_CONF_CONN_UDP_TUN_NUM_OFFSET 144

// The crypto part of a connection (372 bytes at offset 148).
#define QN_CONF_CRYPTO_PEER_UID_LEN 32
#define QN_CONF_CRYPTO_CIPHER_KEY_LEN 64
#define QN_CONF_CRYPTO_HMAC_KEY_LEN 128
#define QN_CONF_CRYPTO_ASYM_KEY_LEN 128

typedef struct _QN_CONF_CRYPTO {
    uint32_t CryptoSuite; // QN_CRYPTO_SUITE_TYPE
    uint32_t EncryptAlgo; // of the older encapsulation
    uint8_t CipherKeyLen;
    uint8_t HmacKeyLen;
    uint8_t AsymPubKeyLen;
    uint8_t Reserved1;
    uint16_t IkeReNewKeyInterval;
    char PeerUid[QN_CONF_CRYPTO_PEER_UID_LEN];
    uint8_t CipherKey[QN_CONF_CRYPTO_CIPHER_KEY_LEN];
    uint8_t HmacKey[QN_CONF_CRYPTO_HMAC_KEY_LEN];
    uint8_t AsymPubKey[QN_CONF_CRYPTO_ASYM_KEY_LEN];
    uint8_t Reserved2[2];
    uint32_t KeyTimestamp;
} QN_CONF_CRYPTO;

static_assert(sizeof(QN_CONF_CRYPTO) == 372, "QN_CONF_CRYPTO layout");
static_assert(offsetof(QN_CONF_CRYPTO, PeerUid) == 14, "QN_CONF_CRYPTO layout");
static_assert(offsetof(QN_CONF_CRYPTO, CipherKey) == 46, "QN_CONF_CRYPTO layout");
static_assert(offsetof(QN_CONF_CRYPTO, HmacKey) == 110, "QN_CONF_CRYPTO layout");
static_assert(offsetof(QN_CONF_CRYPTO, AsymPubKey) == 238, "QN_CONF_CRYPTO layout");
static_assert(offsetof(QN_CONF_CRYPTO, KeyTimestamp) == 368, "QN_CONF_CRYPTO layout");

// SLA thresholds of a connection (20 bytes at offset 528).
typedef struct _QN_CONN_SLA_CFG {
    uint16_t ConnSRttLow;
    uint16_t ConnSRttHigh;
    uint32_t ConnOutBWLow;
    uint32_t ConnOutBWHigh;
    uint16_t ConnJitterLow;
    uint16_t ConnJitterHigh;
    uint16_t ConnLossRateLow;
    uint16_t ConnLossRateHigh;
} QN_CONN_SLA_CFG;

static_assert(sizeof(QN_CONN_SLA_CFG) == 20, "QN_CONN_SLA_CFG layout");
static_assert(offsetof(QN_CONN_SLA_CFG, ConnJitterLow) == 12, "QN_CONN_SLA_CFG layout");

// The flag word at offset 110.
#define QN_CONF_CONN_C2P 0x0001U
#define QN_CONF_CONN_PASSIVE 0x0002U
#define QN_CONF_CONN_MASTER 0x0004U
#define QN_CONF_CONN_PERSISTENT 0x0008U
#define QN_CONF_CONN_SIM_USER_FLOW 0x0010U
#define QN_CONF_CONN_IPV6_LTT 0x0020U
#define QN_CONF_CONN_MAX_TX_MODE 0x0040U
#define QN_CONF_CONN_RECREATE 0x0080U
#define QN_CONF_CONN_L2_ONLY_ENCAP_IP_HDR 0x0100U
#define QN_CONF_CONN_MIN_USAGE 0x0200U
#define QN_CONF_CONN_BACKUP 0x0400U
#define QN_CONF_CONN_LTT_DEL_EOP_RESET 0x0800U
// The flag byte at offset 146.
#define QN_CONF_CONN_CLEAR_DF 0x01U
#define QN_CONF_CONN_REPORT_PMTU_IGNORED 0x02U
// The flag byte at offset 520.
#define QN_CONF_CONN_KEY_UPDATE 0x01U

typedef struct _QN_CONF_CONN {
    uint32_t VpnId;
    uint32_t IdWord; // QN_ConfConnIdWord: Label bits 0-20, Vni 21-23, NetId 24-31
    uint32_t Mode;   // QN_CONN_MODE
    uint32_t WanId;
    uint32_t LanId;
    QN_CONF_IP_MASK LocalIp4;
    QN_CONF_IP_MASK PeerIp4;
    QN_CONF_IP_MASK LocalIp6;
    QN_CONF_IP_MASK PeerIp6;
    uint32_t CustomerId;
    uint32_t PeerHostId;
    uint8_t PortSeed;
    uint8_t ProtoVersion;
    uint16_t Flags; // QN_CONF_CONN_C2P ... QN_CONF_CONN_LTT_DEL_EOP_RESET
    uint32_t SessionId;
    int32_t Path[QN_CONF_CONN_PATH_MAX];
    uint8_t LinkNum;
    uint8_t KeepaliveInterval;
    uint8_t KeepaliveTimeout;
    uint8_t TcpTunNum;
    uint8_t UdpTunNum;
    uint8_t Tos;
    uint8_t Flags2; // QN_CONF_CONN_CLEAR_DF, QN_CONF_CONN_REPORT_PMTU_IGNORED
    uint8_t Reserved1;
    QN_CONF_CRYPTO CryptoConf;
    uint8_t Flags3; // QN_CONF_CONN_KEY_UPDATE
    uint8_t Reserved2;
    uint16_t InitRtt;
    uint16_t CfgMtu;
    uint8_t Reserved3[2];
    QN_CONN_SLA_CFG SlaCfg;
    uint8_t Reserved4[4];
    uint64_t TimeStamp;
    uint32_t RatelimitInbound[6];
    uint32_t RatelimitOutbound[6];
    uint32_t BuddyConnId;
    uint32_t MinTxKBps;
    uint8_t ProbeTimeout;
    uint8_t Reserved5[7];
} QN_CONF_CONN;

static_assert(sizeof(QN_CONF_CONN) == QN_CONF_CONN_LEN, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, IdWord) == QN_CONF_CONN_LABEL_WORD_OFFSET, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, LocalIp4) == 20 && offsetof(QN_CONF_CONN, PeerIp6) == 80, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, CustomerId) == 100 && offsetof(QN_CONF_CONN, Flags) == 110, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, Path) == 116 && offsetof(QN_CONF_CONN, LinkNum) == 140, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, TcpTunNum) == QN_CONF_CONN_TCP_TUN_NUM_OFFSET &&
                  offsetof(QN_CONF_CONN, UdpTunNum) == QN_CONF_CONN_UDP_TUN_NUM_OFFSET,
              "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, Flags2) == 146 && offsetof(QN_CONF_CONN, CryptoConf) == 148,
              "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, Flags3) == 520 && offsetof(QN_CONF_CONN, CfgMtu) == 524, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, SlaCfg) == 528 && offsetof(QN_CONF_CONN, TimeStamp) == 552, "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, RatelimitInbound) == 560 && offsetof(QN_CONF_CONN, BuddyConnId) == 608,
              "QN_CONF_CONN layout");
static_assert(offsetof(QN_CONF_CONN, MinTxKBps) == 612 && offsetof(QN_CONF_CONN, ProbeTimeout) == 616,
              "QN_CONF_CONN layout");

// Renewed keys of a connection, from the tunnel layer (notification 242, monitor type 14).
#define QN_CON_CRYPTO_SA_NOTIFY_KEY_UPDATED 0
#define QN_CON_CRYPTO_SA_NOTIFY_TYPE_UNSPEC 1

typedef struct _QN_CON_CRYPTO_SA_NOTIFY {
    uint8_t Type;
    uint8_t Pad[3];
    uint32_t ConnId;      // QN_ConfConnIdWord
    uint32_t BuddyConnId; // 0 for a single connection
    uint32_t CryptoSuite;
    uint8_t CipherKeyLen;
    uint8_t HmacKeyLen;
    uint8_t CipherKey[QN_CONF_CRYPTO_CIPHER_KEY_LEN];
    uint8_t HmacKey[QN_CONF_CRYPTO_HMAC_KEY_LEN];
    uint8_t Pad2[2];
    uint32_t KeyTimestamp;
} QN_CON_CRYPTO_SA_NOTIFY;

static_assert(sizeof(QN_CON_CRYPTO_SA_NOTIFY) == 216, "QN_CON_CRYPTO_SA_NOTIFY layout");
static_assert(offsetof(QN_CON_CRYPTO_SA_NOTIFY, CipherKey) == 18, "QN_CON_CRYPTO_SA_NOTIFY layout");
static_assert(offsetof(QN_CON_CRYPTO_SA_NOTIFY, HmacKey) == 82, "QN_CON_CRYPTO_SA_NOTIFY layout");
static_assert(offsetof(QN_CON_CRYPTO_SA_NOTIFY, KeyTimestamp) == 212, "QN_CON_CRYPTO_SA_NOTIFY layout");

static inline uint32_t QN_ConfConnLabelWord(const QN_CONF_CONN *Conn)
{
    return Conn->IdWord;
}
static inline uint32_t QN_ConfConnTunNum(const QN_CONF_CONN *Conn)
{
    return static_cast<uint32_t>(Conn->TcpTunNum) + Conn->UdpTunNum;
}

#define QN_IMC_CONN_INFO_LEN 912
#define QN_IMC_CONN_INFO_CONFIG_OFFSET 48

typedef struct _QN_IMC_CONN_INFO {
    uint8_t Head[QN_IMC_CONN_INFO_CONFIG_OFFSET]; // state, policy, paths, MTUs, timers
    QN_CONF_CONN Config;
    uint8_t Stats[QN_IMC_CONN_INFO_LEN - QN_IMC_CONN_INFO_CONFIG_OFFSET - QN_CONF_CONN_LEN];
} QN_IMC_CONN_INFO;

static_assert(sizeof(QN_IMC_CONN_INFO) == 912, "QN_IMC_CONN_INFO layout");
static_assert(offsetof(QN_IMC_CONN_INFO, Config) == 48, "QN_IMC_CONN_INFO layout");

// Before each connection record of a page.
typedef struct _QN_IMC_CONN_INFO_HEAD {
    uint8_t LttInfoIsInclude;
    uint8_t Pad;
    uint16_t DataLen; // bytes after this head: 912, plus the LTT block when present
} QN_IMC_CONN_INFO_HEAD;

static_assert(sizeof(QN_IMC_CONN_INFO_HEAD) == 4, "QN_IMC_CONN_INFO_HEAD layout");

typedef struct _QN_IMC_CONN_LTT_INFO {
    QN_CONF_IP_MASK SrcIp;
    QN_CONF_IP_MASK DstIp;
    uint8_t Flags; // CreatingFlag bit 0, MaxTxModeFlag bit 1, Ipv6Flag bit 2
    uint8_t TcpTunNum;
    uint8_t UdpTunNum;
    uint8_t Pad0;
    uint16_t DataLen; // bytes of LTT entries after this block
    uint16_t Pad1;
} QN_IMC_CONN_LTT_INFO;

static_assert(sizeof(QN_IMC_CONN_LTT_INFO) == 48, "QN_IMC_CONN_LTT_INFO layout");
static_assert(offsetof(QN_IMC_CONN_LTT_INFO, TcpTunNum) == 41, "QN_IMC_CONN_LTT_INFO layout");
static_assert(offsetof(QN_IMC_CONN_LTT_INFO, DataLen) == 44, "QN_IMC_CONN_LTT_INFO layout");

typedef struct _QN_IMC_CONN_LTT_ENTRY_INFO {
    int32_t State;
    uint8_t EngineId;
    uint8_t Flags; // MasterFlags bit 0, RtoFlags bit 1
    uint16_t EffectiveMtu;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint32_t LttTid;
    uint8_t Stats[96]; // LTT, control and SLA statistics, padding
} QN_IMC_CONN_LTT_ENTRY_INFO;

static_assert(sizeof(QN_IMC_CONN_LTT_ENTRY_INFO) == 112, "QN_IMC_CONN_LTT_ENTRY_INFO layout");

// The counters and SLA state of a connection inside QN_IMC_CONN_INFO (byte offsets of the whole
// record), and the SLA state of one LTT entry inside QN_IMC_CONN_LTT_ENTRY_INFO.
#define QN_IMC_CONN_INFO_STATE_OFFSET 0
#define QN_IMC_CONN_INFO_POLICY_OFFSET 4
#define QN_IMC_CONN_INFO_STATS_OFFSET 672
#define QN_IMC_CONN_INFO_SLA_OFFSET 808
#define QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET 80

typedef struct _QN_CONN_STATISTICS {
    uint32_t RxPackets;
    uint32_t TxPackets;
    uint64_t RxBytes;
    uint64_t TxBytes;
    uint32_t NonTcpRxPackets;
    uint32_t NonTcpTxPackets;
    uint32_t UserRxPackets;
    uint32_t UserTxPackets;
    uint64_t UserRxBytes;
    uint64_t UserTxBytes;
    uint8_t Drops[80]; // duplicate and drop counters
} QN_CONN_STATISTICS;

static_assert(sizeof(QN_CONN_STATISTICS) == 136, "QN_CONN_STATISTICS layout");
static_assert(offsetof(QN_CONN_STATISTICS, UserRxPackets) == 32, "QN_CONN_STATISTICS layout");
static_assert(offsetof(QN_CONN_STATISTICS, UserTxBytes) == 48, "QN_CONN_STATISTICS layout");

// Flag bits of QN_CONN_SLA_STATS.
#define QN_CONN_SLA_SRTT_HIGH 0x0001U
#define QN_CONN_SLA_BW_LOWER 0x0002U
#define QN_CONN_SLA_JITTER_HIGH 0x0004U
#define QN_CONN_SLA_DUAL_LOSS_HIGH 0x0008U
#define QN_CONN_SLA_NEED_RESET 0x0010U
#define QN_CONN_SLA_SMOOTH_LOSS_VALID 0x0020U
#define QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID 0x0040U
#define QN_CONN_SLA_RT_SRTT_HIGH 0x0080U
#define QN_CONN_SLA_RT_JITTER_HIGH 0x0100U
#define QN_CONN_SLA_RT_DUAL_LOSS_HIGH 0x0200U

typedef struct _QN_CONN_SLA_STATS {
    uint16_t Flags;
    uint16_t ConnSmoothSRtt;
    uint32_t ConnSmoothOutBW;
    uint16_t ConnSmoothJitter;
    uint16_t ConnSmoothLossRate;
    uint16_t ConnPeerSmoothLossRate;
    uint16_t ConnSmoothDualLossRate;
    uint16_t ConnLossRate;
    uint16_t ConnPeerLossRate;
    uint16_t ConnDualLossRate;
    uint16_t ConnSRtt;
    uint16_t ConnJitter;
    uint8_t Pad[2];
} QN_CONN_SLA_STATS;

static_assert(sizeof(QN_CONN_SLA_STATS) == 28, "QN_CONN_SLA_STATS layout");
static_assert(offsetof(QN_CONN_SLA_STATS, ConnSmoothJitter) == 8, "QN_CONN_SLA_STATS layout");
static_assert(offsetof(QN_CONN_SLA_STATS, ConnJitter) == 24, "QN_CONN_SLA_STATS layout");
static_assert(QN_IMC_CONN_INFO_SLA_OFFSET + sizeof(QN_CONN_SLA_STATS) <= QN_IMC_CONN_INFO_LEN, "QN_IMC_CONN_INFO");

#define QN_ENGINE_STATS_LEN 368

// The acceleration engine's drop and failure counters, summed over all engines (IMC 3 op 32).
typedef struct _QN_ENGINE_GENERAL_STATS {
    uint32_t ReasDiscards;
    uint32_t ReasBadFragDiscards;
    uint32_t ReasBadPacketDiscards;
    uint32_t ReasBadChksumDiscards;
    uint32_t MalformedDiscards;
} QN_ENGINE_GENERAL_STATS;

typedef struct _QN_ENGINE_TCP_TRAFFIC {
    uint32_t IntfLanOutDiscards;
    uint32_t IntfWanOutDiscards;
    uint32_t ClsfRecvDiscards;
    uint32_t ClsfSendDiscards;
    uint32_t PacketPoolLowDiscards;
    uint32_t PacketBasePoolLowDiscards;
    uint32_t MssDiscards;
    uint32_t BadAckDiscards;
    uint32_t BadPacketDiscards;
    uint32_t FlowNullDiscards;
    uint32_t FlowDropDiscards;
    uint32_t FlowDestroyDiscards;
    uint32_t FlowDestroyAckDiscards;
    uint32_t SchdQueueFullDiscards;
    uint32_t SchdAckQueueFullDiscards;
    uint32_t SchdAckMergeDiscards;
    uint32_t AccClsfSendDiscards;
    uint32_t AccPacketPoolLowDiscards;
    uint32_t AccPacketMemLowDiscards;
} QN_ENGINE_TCP_TRAFFIC;

typedef struct _QN_ENGINE_UDP_TRAFFIC {
    uint32_t IntfLanOutDiscards;
    uint32_t IntfWanOutDiscards;
    uint32_t ClsfRecvDiscards;
    uint32_t ClsfSendDiscards;
    uint32_t PacketPoolLowDiscards;
    uint32_t PacketBasePoolLowDiscards;
    uint32_t FlowNullDiscards;
    uint32_t FlowDropDiscards;
    uint32_t FlowDestroyDiscards;
    uint32_t SchdQueueFullDiscards;
} QN_ENGINE_UDP_TRAFFIC;

// The same ten counters as the UDP ones, for other protocols.
typedef QN_ENGINE_UDP_TRAFFIC QN_ENGINE_MISC_TRAFFIC;

typedef struct _QN_ENGINE_LTT_TRAFFIC {
    uint32_t TunnelLimitFails;
    uint32_t TunnelNatSipFails;
    uint64_t TunnelNoRouteDiscards;
    uint64_t TunnelMtuDiscards;
    uint64_t TunnelFullDiscards;
    uint64_t TunnelResDiscards;
    uint64_t TunnelNatDiscards;
    uint64_t NoTunnelDiscards;
    uint64_t ConflictFlowDiscards;
    uint64_t L2HeaderTooBigDiscards;
    uint64_t CryptEncapFailDiscards;
    uint64_t CryptEncapMtuDiscards;
    uint64_t CryptDecapFailDiscards;
    uint64_t CryptNoFlowDiscards;
} QN_ENGINE_LTT_TRAFFIC;

typedef struct _QN_ENGINE_STATS {
    QN_ENGINE_GENERAL_STATS IPV;
    uint32_t L2_UntunneledDiscards;
    uint64_t AcquirePacketFails;
    uint64_t AcquireOpaquePacketFails;
    uint64_t CloneOpaquePacketFails;
    uint64_t TcpPacketLimitFails;
    uint64_t CreateFlowFails;
    uint64_t CreateTcpFlowFails;
    uint64_t CreateCompLinkFails;
    uint64_t BadComps;
    uint32_t ByteCacheEdgeFails;
    uint32_t AcquirePacketBaseFails;
    QN_ENGINE_TCP_TRAFFIC Tcp;
    QN_ENGINE_UDP_TRAFFIC Udp;
    QN_ENGINE_MISC_TRAFFIC Misc;
    QN_ENGINE_LTT_TRAFFIC Ltt;
    uint32_t NoSchedulerDiscards;
} QN_ENGINE_STATS;

static_assert(offsetof(QN_ENGINE_STATS, L2_UntunneledDiscards) == 20, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, AcquirePacketFails) == 24, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, BadComps) == 80, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, ByteCacheEdgeFails) == 88, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, AcquirePacketBaseFails) == 92, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, Tcp) == 96, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, Udp) == 172, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, Misc) == 212, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, Ltt) == 256, "QN_ENGINE_STATS layout");
static_assert(offsetof(QN_ENGINE_STATS, NoSchedulerDiscards) == 360, "QN_ENGINE_STATS layout");
static_assert(sizeof(QN_ENGINE_STATS) == QN_ENGINE_STATS_LEN, "QN_ENGINE_STATS layout");
#define QN_DATAPATH_FEATURE_LIST_LEN 488
// The datapath's estimate of one connection entry in a page, and of each LTT tunnel.
#define QN_IMC_CONN_PAGE_ENTRY_ESTIMATE 964U
#define QN_IMC_CONN_PAGE_LTT_ESTIMATE 112U

// ---- shapers (IMC module 15) ----

// Operations of module 15 that the agent sends.
#define QN_IMC_TYPE_SHAPER_ADD 1
#define QN_IMC_TYPE_SHAPER_DEL 2
#define QN_IMC_TYPE_SHAPER_GET 3
// Every shaper at once, answered as a QN_CONF_SHAPER_ARR; the agent's diagnosis reads it.
#define QN_IMC_TYPE_SHAPER_GET_ALL 4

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

// The answer of QN_IMC_TYPE_SHAPER_GET_ALL: the count, then every present shaper's record in
// ascending id.
typedef struct __attribute__((packed)) _QN_CONF_SHAPER_ARR {
    uint8_t ShaperCount;
    uint8_t Pad[3];
    QN_CONF_SHAPER ShaperConf[];
} QN_CONF_SHAPER_ARR;

static_assert(offsetof(QN_CONF_SHAPER_ARR, ShaperConf) == 4, "QN_CONF_SHAPER_ARR layout");

// ---- distributed rate limits (IMC module 10) ----

// Operations of module 10; the agent sends add, delete and bonus.
#define QN_IMC_RATELIMIT_OP_UNSPEC 0
#define QN_IMC_RATELIMIT_OP_ADD 1
#define QN_IMC_RATELIMIT_OP_DEL 2
#define QN_IMC_RATELIMIT_OP_BONUS_TOKENS 3
#define QN_IMC_RATELIMIT_OP_GET 4
#define QN_IMC_RATELIMIT_OP_CFG 5
#define QN_IMC_RATELIMIT_OP_FLUSH 6
#define QN_IMC_RATELIMIT_OP_NOTIFY_REPORT_STATS 7

typedef enum _QN_RATELIMIT_TYPE {
    QN_RATELIMIT_TYPE_NORMAL = 0,
    QN_RATELIMIT_TYPE_SRCIP_HASH = 1,
    QN_RATELIMIT_TYPE_DSTIP_HASH = 2,
    QN_RATELIMIT_TYPE_SRCIP_DSTIP_HASH = 3,
    QN_RATELIMIT_TYPE_PERIP_SUB_SRC = 4,
    QN_RATELIMIT_TYPE_PERIP_SUB_DST = 5,
    QN_RATELIMIT_TYPE_MAX = 6,
} QN_RATELIMIT_TYPE;

#define QN_RATELIMIT_PERIP_TYPE_SRC 0
#define QN_RATELIMIT_PERIP_TYPE_DST 1

// Which fields the controller supplied; a held rate limit changes only those.
#define QN_RATELIMIT_UPDATE_TYPE 0x0001U
#define QN_RATELIMIT_UPDATE_BUCKET_RATE 0x0002U
#define QN_RATELIMIT_UPDATE_CBS 0x0004U
#define QN_RATELIMIT_UPDATE_PER_SRC_IP_BUCKET_RATE 0x0008U
#define QN_RATELIMIT_UPDATE_PER_DST_IP_BUCKET_RATE 0x0010U
#define QN_RATELIMIT_UPDATE_PER_SRC_IP_CBS 0x0020U
#define QN_RATELIMIT_UPDATE_PER_DST_IP_CBS 0x0040U
#define QN_RATELIMIT_PERSISTENT 0x0080U

typedef struct _QN_CONF_PERIP_RATELIMIT {
    uint32_t PerIpBucketRate;
    uint32_t Pad;
    uint64_t PerIpCBS;
} QN_CONF_PERIP_RATELIMIT;

static_assert(sizeof(QN_CONF_PERIP_RATELIMIT) == 16, "QN_CONF_PERIP_RATELIMIT layout");
static_assert(offsetof(QN_CONF_PERIP_RATELIMIT, PerIpCBS) == 8, "QN_CONF_PERIP_RATELIMIT layout");

typedef struct _QN_CONF_RATELIMIT {
    uint32_t RateLimitId;
    uint32_t RateLimitObjId;
    uint32_t CustomerId; // with RateLimitId the datapath's key
    uint32_t BucketRate; // tokens per second
    uint64_t CBS;
    uint8_t Type; // QN_RATELIMIT_TYPE
    uint8_t Pad[7];
    QN_CONF_PERIP_RATELIMIT PerIpRateLimit[2]; // QN_RATELIMIT_PERIP_TYPE_*
    uint16_t Flags;                            // QN_RATELIMIT_UPDATE_*, QN_RATELIMIT_PERSISTENT
    uint8_t Pad2[6];
} QN_CONF_RATELIMIT;

static_assert(sizeof(QN_CONF_RATELIMIT) == 72, "QN_CONF_RATELIMIT layout");
static_assert(offsetof(QN_CONF_RATELIMIT, BucketRate) == 12, "QN_CONF_RATELIMIT layout");
static_assert(offsetof(QN_CONF_RATELIMIT, CBS) == 16, "QN_CONF_RATELIMIT layout");
static_assert(offsetof(QN_CONF_RATELIMIT, Type) == 24, "QN_CONF_RATELIMIT layout");
static_assert(offsetof(QN_CONF_RATELIMIT, PerIpRateLimit) == 32, "QN_CONF_RATELIMIT layout");
static_assert(offsetof(QN_CONF_RATELIMIT, Flags) == 64, "QN_CONF_RATELIMIT layout");

typedef struct _QN_RL_BONUS_TOKENS {
    uint32_t RateLimitId;
    uint32_t CustomerId;
    uint64_t TokenBonus; // tokens added at once
} QN_RL_BONUS_TOKENS;

static_assert(sizeof(QN_RL_BONUS_TOKENS) == 16, "QN_RL_BONUS_TOKENS layout");
static_assert(offsetof(QN_RL_BONUS_TOKENS, TokenBonus) == 8, "QN_RL_BONUS_TOKENS layout");

// ---- rate-limit state reports (dispatch notify module 9, type 6) ----

#define QN_DISPATCH_TYPE_RATELIMIT_NOTIFY_REPORT_STATS 6
// The record is defined once below, beside the datapath reports.

// ---- datapath global arguments (IMC module 3, operation 26) ----

typedef enum _QN_CONF_GLOBAL_TYPE {
    QN_CONF_GLOBAL_ARGS_U8_NETID = 0,
    QN_CONF_GLOBAL_ARGS_U16_LTTV1_PORT = 1,
    QN_CONF_GLOBAL_ARGS_U8_KALIVE_INTERVAL = 2,
    QN_CONF_GLOBAL_ARGS_U8_KALIVE_TIMEOUT = 3,
    QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_INTERVAL = 4,
    QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_TIMEOUT = 5,
    QN_CONF_GLOBAL_ARGS_U32_NAX_DELAY_BOTTOM = 6,
    QN_CONF_GLOBAL_ARGS_U32_DF_OFF_THRESHOLD = 7,
    QN_CONF_GLOBAL_ARGS_BOOL_URL_AUDIT = 8,
    QN_CONF_GLOBAL_ARGS_U32_DP_REPORT_INTERVAL = 9,
    QN_CONF_GLOBAL_ARGS_BOOL_FLOW_REPORT = 10,
    QN_CONF_GLOBAL_ARGS_U32_FLOW_REPORT_MIN_CYCLE = 11,
    QN_CONF_GLOBAL_ARGS_U32_FLOW_REPORT_MAX_NUM = 12,
    QN_CONF_GLOBAL_ARGS_U16RANGE_SNAT_PORT = 13,
    QN_CONF_GLOBAL_ARGS_U8_SNAT_MAX_ATTEMPT_TIMES = 14,
    QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG = 15,
    QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_SIP = 16,
    QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_FTP = 17,
    QN_CONF_GLOBAL_ARGS_BOOL_NAT_ALG_H323 = 18,
    QN_CONF_GLOBAL_ARGS_BOOL_DNS_MATCH = 19,
    QN_CONF_GLOBAL_ARGS_BE32_QNCONN_DEFAULT_DNS1 = 20,
    QN_CONF_GLOBAL_ARGS_BE32_QNCONN_DEFAULT_DNS2 = 21,
    QN_CONF_GLOBAL_ARGS_BE32_WAN_DEFAULT_DNS1 = 22,
    QN_CONF_GLOBAL_ARGS_BE32_WAN_DEFAULT_DNS2 = 23,
    QN_CONF_GLOBAL_ARGS_SHRINK_PACKET = 24,
    QN_CONF_GLOBAL_ARGS_U64_LOAD_SHARE_THRESHOLD = 25,
    QN_CONF_GLOBAL_ARGS_U16_PMTU_WARNING_VALUE = 26,
    QN_CONF_GLOBAL_ARGS_BOOL_DOMAIN_AUDIT = 27,
    QN_CONF_GLOBAL_ARGS_BOOL_FTP_AUDIT = 28,
    QN_CONF_GLOBAL_ARGS_BOOL_TELNET_AUDIT = 29,
    QN_CONF_GLOBAL_ARGS_BOOL_POP3_AUDIT = 30,
    QN_CONF_GLOBAL_ARGS_BOOL_SMTP_AUDIT = 31,
    QN_CONF_GLOBAL_ARGS_BOOL_ORCH_CONNECTED = 32,
    QN_CONF_GLOBAL_ARGS_BOOL_HA_BACKUP = 33,
    QN_CONF_GLOBAL_ARGS_BOOL_L2ONLY_TRANSIT = 34,
    QN_CONF_GLOBAL_ARGS_U32_CPE_ID = 35,
    QN_CONF_GLOBAL_ARGS_BOOL_NAT_AUDIT = 36,
    QN_CONF_GLOBAL_ARGS_ARR16_QNCONN_DEFAULT_DNS1_IPV6 = 37,
    QN_CONF_GLOBAL_ARGS_ARR16_QNCONN_DEFAULT_DNS2_IPV6 = 38,
    QN_CONF_GLOBAL_ARGS_ARR16_WAN_DEFAULT_DNS1_IPV6 = 39,
    QN_CONF_GLOBAL_ARGS_ARR16_WAN_DEFAULT_DNS2_IPV6 = 40,
    QN_CONF_GLOBAL_ARGS_U32_SHAPING_INTERVAL = 41,
    QN_CONF_GLOBAL_ARGS_U32_IPSET_TIMER_INTERVAL = 42,
    QN_CONF_GLOBAL_ARGS_BOOL_DEVICE_AUTH = 43,
    QN_CONF_GLOBAL_ARGS_U32_DEVICE_AUTH_TIMEOUT = 44,
    QN_CONF_GLOBAL_ARGS_BOOL_NETIO_BYPASS = 45,
    QN_CONF_GLOBAL_ARGS_U16_NETIO_MTU_RESERVE_SPACE_OBSOLETE = 46,
    QN_CONF_GLOBAL_ARGS_U32_CRYPTO_CARD = 47,
    QN_CONF_GLOBAL_ARGS_U8_IKE_RECLAIM_INTERVAL = 48,
    QN_CONF_GLOBAL_ARGS_U8_IKE_TIMEOUT = 49,
    QN_CONF_GLOBAL_ARGS_U16_IKE_WORK_KEY_RENEW = 50,
    QN_CONF_GLOBAL_ARGS_U16_IKE_SESSION_KEY_RENEW = 51,
    QN_CONF_GLOBAL_ARGS_U32_LOW_FLOW_NUMBER = 52,
    QN_CONF_GLOBAL_ARGS_U32_MIN_SYS_MEM_GUARANTEE = 53,
    QN_CONF_GLOBAL_ARGS_U8_PROBE_TIMEOUT = 54,
    QN_CONF_GLOBAL_ARGS_BOOL_LAN_TRUST_VALIDATION = 55,
    QN_CONF_GLOBAL_ARGS_U32_LOW_MEM_MODE = 56,
    QN_CONF_GLOBAL_ARGS_U32_LTT_MAX_NUM = 57,
    QN_CONF_GLOBAL_ARGS_U32_LTT_RECOVER_TIMEOUT = 58,
    QN_CONF_GLOBAL_ARGS_U32_PACKET_DEBUG_LEVEL = 59,
    QN_CONF_GLOBAL_ARGS_BOOL_MALF_PCAP = 60,
    QN_CONF_GLOBAL_ARGS_U32_LSW_AGE_TIMEOUT = 61,
    QN_CONF_GLOBAL_ARGS_U32_FLOW_TCP_SYN_RTT_THRESHOLD = 62,
    QN_CONF_GLOBAL_ARGS_U32_DP_PROBE_TIMER_INTERVAL = 63,
    QN_CONF_GLOBAL_ARGS_U16_FLOW_AUDIT_MODE = 64,
    QN_CONF_GLOBAL_ARGS_U32_FLOW_REVALIDATE_INTERVAL = 65,
    QN_CONF_GLOBAL_ARGS_BOOL_NETBIOS_AUDIT = 66,
    QN_CONF_GLOBAL_ARGS_BOOL_IMAP_AUDIT = 67,
    QN_CONF_GLOBAL_ARGS_BOOL_SYSLOG_AUDIT = 68,
    QN_CONF_GLOBAL_ARGS_BOOL_SSH_AUDIT = 69,
    QN_CONF_GLOBAL_ARGS_BOOL_HTTPS_AUDIT = 70,
    QN_CONF_GLOBAL_ARGS_BOOL_POLICY_STATS_REAL_SEND_COUNT_ON = 71,
    QN_CONF_GLOBAL_ARGS_U16_GTP_U_PORT = 72,
    QN_CONF_GLOBAL_ARGS_BOOL_MATCH_INNER_5TUPLE = 73,
    QN_CONF_GLOBAL_ARGS_COUNT = 74,
} QN_CONF_GLOBAL_TYPE;

// One datapath-wide switch. Lenth is the number of meaningful value bytes: 4 for Value and
// ValueRange, 8 for Value64, 16 for Ipv6; senders clear the whole record first.
typedef struct _QN_GLOBAL_ARG {
    uint16_t Type;  // QN_CONF_GLOBAL_TYPE
    uint16_t Lenth; // value bytes in use
    uint8_t Pad[4];
    union {
        uint32_t Value;
        uint64_t Value64;
        struct {
            uint16_t Min;
            uint16_t Max;
        } ValueRange;
        uint8_t Ipv6[16]; // network order
    };
} QN_GLOBAL_ARG;
static_assert(sizeof(QN_GLOBAL_ARG) == 24, "QN_GLOBAL_ARG layout");
static_assert(offsetof(QN_GLOBAL_ARG, Lenth) == 2, "QN_GLOBAL_ARG layout");
static_assert(offsetof(QN_GLOBAL_ARG, Value) == 8, "QN_GLOBAL_ARG layout");
static_assert(offsetof(QN_GLOBAL_ARG, Value64) == 8, "QN_GLOBAL_ARG layout");
static_assert(offsetof(QN_GLOBAL_ARG, Ipv6) == 8, "QN_GLOBAL_ARG layout");

// IMC module 11, the datapath's flows: request a revalidation, count dual flows, query dual
// flows by a partial key (every zero field matches anything), delete a dual flow by id.
typedef enum _QN_CONF_FLOW_OP_TYPE {
    QN_CONF_FLOW_OP_TYPE_REVALIDATE = 0,
    QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_NUM = 1,
    QN_CONF_FLOW_OP_TYPE_GET_DUALFLOW_ARRAY = 2,
    QN_CONF_FLOW_OP_TYPE_DEL_DUALFLOW = 3,
    QN_CONF_FLOW_OP_TYPE_LAST = 4,
} QN_CONF_FLOW_OP_TYPE;

#define QN_MAX_QUERY_DUALFLOW_NUM 64

// A flow's source and destination addresses, network order: IPv4 in V4, IPv6 in V6.
typedef union _QN_CONF_FLOW_ADDR_PAIR {
    struct {
        QN_BE32 SrcAddr;
        QN_BE32 DstAddr;
    } V4;
    struct {
        uint8_t SrcAddr[16];
        uint8_t DstAddr[16];
    } V6;
} QN_CONF_FLOW_ADDR_PAIR;
static_assert(sizeof(QN_CONF_FLOW_ADDR_PAIR) == 32, "address pair");

typedef struct _QN_FLOW_QUERY_KEY {
    uint32_t IpType; // QN_IN_ADDR_TYPE
    QN_CONF_FLOW_ADDR_PAIR Addr;
    uint16_t SrcPort; // host order
    uint16_t DstPort;
    uint8_t Proto;
    uint8_t InputIdType;
    uint8_t Rsvd[2];
    uint32_t InputId;
} QN_FLOW_QUERY_KEY;
static_assert(sizeof(QN_FLOW_QUERY_KEY) == 48, "flow query key");
static_assert(offsetof(QN_FLOW_QUERY_KEY, SrcPort) == 36, "flow query key");
static_assert(offsetof(QN_FLOW_QUERY_KEY, Proto) == 40, "flow query key");
static_assert(offsetof(QN_FLOW_QUERY_KEY, InputId) == 44, "flow query key");

typedef struct _QN_FLOW_QUERY_PARAM {
    QN_FLOW_QUERY_KEY QueryKey;
    uint32_t DualFlowNum;
} QN_FLOW_QUERY_PARAM;
static_assert(sizeof(QN_FLOW_QUERY_PARAM) == 52, "flow query");

typedef struct _QN_CONF_FLOW_KEY {
    uint32_t VpnId;
    uint8_t InDirType;
    uint8_t Proto;
    uint8_t Rsvd[2];
    uint32_t IpType;
    QN_CONF_FLOW_ADDR_PAIR Addr;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint16_t TransactionId;
    uint8_t Rsvd2[2];
} QN_CONF_FLOW_KEY;
static_assert(sizeof(QN_CONF_FLOW_KEY) == 52, "flow key record");
static_assert(offsetof(QN_CONF_FLOW_KEY, Addr) == 12, "flow key record");
static_assert(offsetof(QN_CONF_FLOW_KEY, SrcPort) == 44, "flow key record");
static_assert(offsetof(QN_CONF_FLOW_KEY, TransactionId) == 48, "flow key record");

typedef struct _QN_CONF_FLOW_STATS {
    uint64_t PacketCount;
    uint64_t ByteCount;
} QN_CONF_FLOW_STATS;
static_assert(sizeof(QN_CONF_FLOW_STATS) == 16, "flow counters record");

#pragma pack(push, 4)
typedef struct _QN_CONF_FLOW_ACTIONS {
    uint32_t OutputId;
    uint32_t OutputPhyIfIndex;
    uint8_t OutputIdType;
    uint8_t Rsvd[3];
} QN_CONF_FLOW_ACTIONS;
static_assert(sizeof(QN_CONF_FLOW_ACTIONS) == 12, "flow actions record");

typedef struct _QN_CONF_FLOW {
    QN_CONF_FLOW_KEY FlowKey;
    uint8_t RuleTblType;
    uint8_t Related;
    uint8_t Rsvd[2];
    int32_t RevalVer;
    int32_t PolicyVer;
    uint32_t CustomerId;
    uint32_t FlowId;
    uint16_t AcsNameId;
    uint8_t Rsvd2[2];
    uint32_t AuthedSetId;
    uint32_t PolicyId;
    uint8_t Rsvd3[4];
    QN_CONF_FLOW_STATS FlowStats;
    QN_CONF_FLOW_ACTIONS FlowActs[2];
} QN_CONF_FLOW;
#pragma pack(pop)
static_assert(sizeof(QN_CONF_FLOW) == 128, "flow record");
static_assert(offsetof(QN_CONF_FLOW, RuleTblType) == 52, "flow record");
static_assert(offsetof(QN_CONF_FLOW, RevalVer) == 56, "flow record");
static_assert(offsetof(QN_CONF_FLOW, CustomerId) == 64, "flow record");
static_assert(offsetof(QN_CONF_FLOW, AcsNameId) == 72, "flow record");
static_assert(offsetof(QN_CONF_FLOW, AuthedSetId) == 76, "flow record");
static_assert(offsetof(QN_CONF_FLOW, PolicyId) == 80, "flow record");
static_assert(offsetof(QN_CONF_FLOW, FlowStats) == 88, "flow record");
static_assert(offsetof(QN_CONF_FLOW, FlowActs) == 104, "flow record");

#define QN_CONF_DUAL_FLOW_DOMAIN_LEN 256
typedef struct _QN_CONF_DUAL_FLOW {
    QN_CONF_FLOW Flow[2];
    uint64_t StartTime;
    uint64_t TimeOut;
    char Domain[QN_CONF_DUAL_FLOW_DOMAIN_LEN];
} QN_CONF_DUAL_FLOW;
static_assert(sizeof(QN_CONF_DUAL_FLOW) == 528, "dual flow record");
static_assert(offsetof(QN_CONF_DUAL_FLOW, StartTime) == 256, "dual flow record");
static_assert(offsetof(QN_CONF_DUAL_FLOW, Domain) == 272, "dual flow record");

typedef struct _QN_CONF_DUAL_FLOW_ARRAY {
    uint32_t DualFlowNum;
    uint8_t Rsvd[4];
    // QN_CONF_DUAL_FLOW records follow.
} QN_CONF_DUAL_FLOW_ARRAY;
static_assert(sizeof(QN_CONF_DUAL_FLOW_ARRAY) == 8, "dual flow array head");

typedef struct _QN_CONF_FLOW_DEL_PARAM {
    uint32_t DualFlowId;
} QN_CONF_FLOW_DEL_PARAM;
static_assert(sizeof(QN_CONF_FLOW_DEL_PARAM) == 4, "dual flow delete");

// ---- datapath reports and audits (behind QN_DP_NOTIFY_INFO, or alone for the URL audit) ----

// One direction of a dual flow's traffic: 136 bytes, addresses as the key's family gives them
// (IPv4 a host-order number, IPv6 the 16 bytes as on the wire).
typedef union _QN_DP_REPORT_ADDR {
    uint32_t Ip;
    uint8_t Ip6[16];
} QN_DP_REPORT_ADDR;
static_assert(sizeof(QN_DP_REPORT_ADDR) == 16, "report address");

#define QN_DP_REPORT_RELATED 0x01U // the flags byte of the flow report and the URL audit

typedef struct _QN_DP_REPORT_FLOW_STATS {
    uint8_t IpType; // 0 IPv4, 1 IPv6
    uint8_t Pad0[3];
    QN_DP_REPORT_ADDR Src;
    QN_DP_REPORT_ADDR Dst;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint8_t Protocol;
    uint8_t Flags; // QN_DP_REPORT_RELATED
    uint8_t Pad;
    uint8_t OutputType;
    uint32_t OutputId;
    uint8_t InputType;
    uint8_t Pad1[3];
    uint32_t InputId;
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint8_t Pad2[4];
    uint64_t CreateTime;
    uint64_t TxBytes;
    uint64_t RxBytes;
    uint64_t TxPackets;
    uint64_t RxPackets;
    uint8_t IsFirstReport;
    uint8_t Pad3[3];
    uint32_t NextReportInterval;
    uint32_t OrchDomainSetId;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
    uint8_t Pad4[4];
} QN_DP_REPORT_FLOW_STATS;
static_assert(sizeof(QN_DP_REPORT_FLOW_STATS) == 136, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, Src) == 4, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, Dst) == 20, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, SrcPort) == 36, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, Protocol) == 40, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, OutputType) == 43, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, OutputId) == 44, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, InputType) == 48, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, InputId) == 52, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, VpnId) == 56, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, PolicyId) == 64, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, CreateTime) == 72, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, RxPackets) == 104, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, IsFirstReport) == 112, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, NextReportInterval) == 116, "QN_DP_REPORT_FLOW_STATS layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_STATS, OrchAppId) == 128, "QN_DP_REPORT_FLOW_STATS layout");

#define QN_DP_REPORT_DOMAIN_LEN 256
// Flags byte of the domain audit.
#define QN_DP_REPORT_DOMAIN_FROM_LOCAL 0x01U
#define QN_DP_REPORT_DOMAIN_RELATED 0x02U

typedef struct _QN_DP_REPORT_DOMAIN_AUDIT {
    uint8_t IpType;
    uint8_t Pad0[3];
    QN_DP_REPORT_ADDR Src; // the client
    QN_DP_REPORT_ADDR Dst; // the DNS server
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint8_t PolicyStatus; // 1: the request was dropped by policy
    uint8_t Flags;        // QN_DP_REPORT_DOMAIN_FROM_LOCAL, QN_DP_REPORT_DOMAIN_RELATED
    uint8_t Pad[2];
    uint8_t Pad1[4];
    uint64_t AccessTime;
    char Domain[QN_DP_REPORT_DOMAIN_LEN];
    QN_DP_REPORT_ADDR Communication; // the answer's address; zero without one
} QN_DP_REPORT_DOMAIN_AUDIT;
static_assert(sizeof(QN_DP_REPORT_DOMAIN_AUDIT) == 336, "QN_DP_REPORT_DOMAIN_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_DOMAIN_AUDIT, VpnId) == 36, "QN_DP_REPORT_DOMAIN_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_DOMAIN_AUDIT, PolicyStatus) == 48, "QN_DP_REPORT_DOMAIN_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_DOMAIN_AUDIT, Flags) == 49, "QN_DP_REPORT_DOMAIN_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_DOMAIN_AUDIT, AccessTime) == 56, "QN_DP_REPORT_DOMAIN_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_DOMAIN_AUDIT, Domain) == 64, "QN_DP_REPORT_DOMAIN_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_DOMAIN_AUDIT, Communication) == 320, "QN_DP_REPORT_DOMAIN_AUDIT layout");

typedef struct _QN_DP_REPORT_FOUR_TUPLE {
    uint8_t IpType;
    uint8_t Pad[3];
    QN_DP_REPORT_ADDR Src;
    uint32_t SrcPort;
    QN_DP_REPORT_ADDR Dst;
    uint32_t DstPort;
    uint8_t Pad1[4];
} QN_DP_REPORT_FOUR_TUPLE;
static_assert(sizeof(QN_DP_REPORT_FOUR_TUPLE) == 48, "QN_DP_REPORT_FOUR_TUPLE layout");
static_assert(offsetof(QN_DP_REPORT_FOUR_TUPLE, SrcPort) == 20, "QN_DP_REPORT_FOUR_TUPLE layout");
static_assert(offsetof(QN_DP_REPORT_FOUR_TUPLE, Dst) == 24, "QN_DP_REPORT_FOUR_TUPLE layout");
static_assert(offsetof(QN_DP_REPORT_FOUR_TUPLE, DstPort) == 40, "QN_DP_REPORT_FOUR_TUPLE layout");

typedef enum _QN_CONF_FLOW_AUDIT_TYPE {
    QN_CONF_FLOW_AUDIT_TYPE_NONE = 0,
    QN_CONF_FLOW_AUDIT_TYPE_NECESSARY = 1,
    QN_CONF_FLOW_AUDIT_TYPE_ALL = 2,
} QN_CONF_FLOW_AUDIT_TYPE;

// Flags byte of the flow audit.
#define QN_DP_REPORT_FLOW_AUDIT_ACCESSED 0x01U
#define QN_DP_REPORT_FLOW_AUDIT_RELATED 0x02U

typedef struct _QN_DP_REPORT_FLOW_AUDIT {
    QN_DP_REPORT_FOUR_TUPLE OriginalTuple;
    QN_DP_REPORT_FOUR_TUPLE NatTuple; // zero without NAT
    uint8_t NatType;                  // 0 none, 1 SNAT, 2 DNAT, 3 both
    uint8_t AuditType;                // 1 through a tunnel connection, else 2
    uint8_t Protocol;
    uint8_t Flags; // QN_DP_REPORT_FLOW_AUDIT_ACCESSED, QN_DP_REPORT_FLOW_AUDIT_RELATED
    uint8_t InPortType;
    uint8_t OutPortType;
    uint8_t Pad[2];
    uint32_t InPortId;
    uint32_t OutPortId;
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint8_t Pad1[4];
    uint64_t AccessTime;
    char Domain[QN_DP_REPORT_DOMAIN_LEN];
} QN_DP_REPORT_FLOW_AUDIT;
static_assert(sizeof(QN_DP_REPORT_FLOW_AUDIT) == 392, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, NatTuple) == 48, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, NatType) == 96, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, InPortType) == 100, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, InPortId) == 104, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, VpnId) == 112, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, PolicyId) == 120, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, AccessTime) == 128, "QN_DP_REPORT_FLOW_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_AUDIT, Domain) == 136, "QN_DP_REPORT_FLOW_AUDIT layout");

// One captured URL (notification module 3, type 29): 80 fixed bytes, then the URL and its NUL.
typedef struct _QN_DP_REPORT_FLOW_URL_AUDIT {
    uint8_t IpType;
    uint8_t Pad0[3];
    QN_DP_REPORT_ADDR Src;
    QN_DP_REPORT_ADDR Dst;
    uint16_t SrcPort;
    uint16_t DstPort;
    uint8_t Protocol;
    uint8_t Flags; // QN_DP_REPORT_RELATED
    uint16_t Reserve16;
    uint8_t Pad1[4];
    uint64_t StartTime;
    uint64_t StopTime;
    uint64_t TxBytes;
    uint64_t RxBytes;
    char Url[];
} QN_DP_REPORT_FLOW_URL_AUDIT;
static_assert(sizeof(QN_DP_REPORT_FLOW_URL_AUDIT) == 80, "QN_DP_REPORT_FLOW_URL_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_URL_AUDIT, Protocol) == 40, "QN_DP_REPORT_FLOW_URL_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_URL_AUDIT, StartTime) == 48, "QN_DP_REPORT_FLOW_URL_AUDIT layout");
static_assert(offsetof(QN_DP_REPORT_FLOW_URL_AUDIT, RxBytes) == 72, "QN_DP_REPORT_FLOW_URL_AUDIT layout");

// The rate limiter's statistics notice (dispatch module 9, type 6).
#define QN_RATE_LIMIT_NOTIFY_MAX_NUM 512

typedef struct _QN_RATE_LIMIT_STATE_NOTIFY_HEADER {
    uint8_t Type;
    uint8_t Rounds;
    uint16_t NotifyMsgRateLimitNum; // reports that follow
} QN_RATE_LIMIT_STATE_NOTIFY_HEADER;

typedef struct _QN_RATE_LIMIT_REPORT_STATE {
    uint32_t RateLimitId;
    uint32_t CustomerId;
    int64_t BucketSurplus;
    uint64_t SmoothedRate;
    uint64_t MatchedRate;
} QN_RATE_LIMIT_REPORT_STATE;
static_assert(sizeof(QN_RATE_LIMIT_REPORT_STATE) == 32, "QN_RATE_LIMIT_REPORT_STATE layout");

typedef struct _QN_RATE_LIMIT_STATE_NOTIFY {
    QN_RATE_LIMIT_STATE_NOTIFY_HEADER Head;
    uint8_t Pad[4];
    QN_RATE_LIMIT_REPORT_STATE Info[QN_RATE_LIMIT_NOTIFY_MAX_NUM];
} QN_RATE_LIMIT_STATE_NOTIFY;
static_assert(sizeof(QN_RATE_LIMIT_STATE_NOTIFY) == 16392, "QN_RATE_LIMIT_STATE_NOTIFY layout");
static_assert(offsetof(QN_RATE_LIMIT_STATE_NOTIFY, Head.NotifyMsgRateLimitNum) == 2,
              "QN_RATE_LIMIT_STATE_NOTIFY layout");
static_assert(offsetof(QN_RATE_LIMIT_STATE_NOTIFY, Info) == 8, "QN_RATE_LIMIT_STATE_NOTIFY layout");

// ---- protocol audits (behind QN_DP_NOTIFY_INFO, kinds 11 to 19) ----
// Each record: the VPN and customer, the flow (addresses in network order), the event time, then
// zero-terminated texts in fixed fields from offset 64.
#define QN_AUDIT_TEXT_LEN 256
#define QN_AUDIT_SYSLOG_CONTENT_LEN 1024
#define QN_AUDIT_VERSION_LEN 128

// The head the nine records share.
typedef struct _QN_IMC_AUDIT_NOTIFY_HEAD {
    uint32_t VpnId;
    uint32_t CustomerId;
    QN_5TUPLE Flow5Tuple;
    uint8_t Pad[4];
    uint64_t EventTime;
} QN_IMC_AUDIT_NOTIFY_HEAD;
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_HEAD) == 64, "audit record head");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_HEAD, Flow5Tuple) == 8, "audit record head");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_HEAD, EventTime) == 56, "audit record head");

typedef struct _QN_IMC_AUDIT_NOTIFY_FTP_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char Username[QN_AUDIT_TEXT_LEN];
    char Commond[QN_AUDIT_TEXT_LEN];
} QN_IMC_AUDIT_NOTIFY_FTP_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_TELNET_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char Username[QN_AUDIT_TEXT_LEN];
    char Commond[QN_AUDIT_TEXT_LEN];
} QN_IMC_AUDIT_NOTIFY_TELNET_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char Username[QN_AUDIT_TEXT_LEN];
    char Command[QN_AUDIT_TEXT_LEN];
} QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_SMTP_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char FromEmail[QN_AUDIT_TEXT_LEN];
    char SendEmail[QN_AUDIT_TEXT_LEN];
    char EmailObject[QN_AUDIT_TEXT_LEN];
    char Attachment[QN_AUDIT_TEXT_LEN];
} QN_IMC_AUDIT_NOTIFY_SMTP_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_POP3_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char FromEmail[QN_AUDIT_TEXT_LEN];
    char SendEmail[QN_AUDIT_TEXT_LEN];
    char EmailObject[QN_AUDIT_TEXT_LEN];
    char Attachment[QN_AUDIT_TEXT_LEN];
} QN_IMC_AUDIT_NOTIFY_POP3_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_IMAP_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char FromEmail[QN_AUDIT_TEXT_LEN];
    char SendEmail[QN_AUDIT_TEXT_LEN];
    char EmailObject[QN_AUDIT_TEXT_LEN];
    char Attachment[QN_AUDIT_TEXT_LEN];
} QN_IMC_AUDIT_NOTIFY_IMAP_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char Content[QN_AUDIT_SYSLOG_CONTENT_LEN];
} QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_SSH_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char Version[QN_AUDIT_VERSION_LEN];
} QN_IMC_AUDIT_NOTIFY_SSH_INFO;

typedef struct _QN_IMC_AUDIT_NOTIFY_HTTPS_INFO {
    QN_IMC_AUDIT_NOTIFY_HEAD Head;
    char Version[QN_AUDIT_VERSION_LEN];
} QN_IMC_AUDIT_NOTIFY_HTTPS_INFO;

static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_FTP_INFO) == 576, "QN_IMC_AUDIT_NOTIFY_FTP_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_FTP_INFO, Commond) == 320, "QN_IMC_AUDIT_NOTIFY_FTP_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_TELNET_INFO) == 576, "QN_IMC_AUDIT_NOTIFY_TELNET_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_TELNET_INFO, Username) == 64, "QN_IMC_AUDIT_NOTIFY_TELNET_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO) == 576, "QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO, Command) == 320, "QN_IMC_AUDIT_NOTIFY_NETBIOS_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_SMTP_INFO) == 1088, "QN_IMC_AUDIT_NOTIFY_SMTP_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_SMTP_INFO, Attachment) == 832, "QN_IMC_AUDIT_NOTIFY_SMTP_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_POP3_INFO) == 1088, "QN_IMC_AUDIT_NOTIFY_POP3_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_POP3_INFO, EmailObject) == 576, "QN_IMC_AUDIT_NOTIFY_POP3_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_IMAP_INFO) == 1088, "QN_IMC_AUDIT_NOTIFY_IMAP_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO) == 1088, "QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO, Content) == 64, "QN_IMC_AUDIT_NOTIFY_SYSLOG_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_SSH_INFO) == 192, "QN_IMC_AUDIT_NOTIFY_SSH_INFO layout");
static_assert(sizeof(QN_IMC_AUDIT_NOTIFY_HTTPS_INFO) == 192, "QN_IMC_AUDIT_NOTIFY_HTTPS_INFO layout");
static_assert(offsetof(QN_IMC_AUDIT_NOTIFY_HTTPS_INFO, Version) == 64, "QN_IMC_AUDIT_NOTIFY_HTTPS_INFO layout");

// ---- VPN table (IMC module 16) ----

typedef enum _QN_CONF_VPN_TYPE {
    QN_CONF_VPN_TYPE_UNDERLAY = 1,
    QN_CONF_VPN_TYPE_OVERLAY = 2,
} QN_CONF_VPN_TYPE;

typedef enum _QN_CONF_VPN_OP_TYPE {
    QN_CONF_VPN_OP_TYPE_CREATE = 0,
    QN_CONF_VPN_OP_TYPE_DESTROY = 1,
    QN_CONF_VPN_OP_TYPE_GET_LAN_ONLINE_IP_NUM = 2,
    QN_CONF_VPN_OP_TYPE_FLUSH_LAN_ONLINE_STATS = 3,
    QN_CONF_VPN_OP_TYPE_ADD_LAN_DNS_ACS = 4,
    QN_CONF_VPN_OP_TYPE_DEL_LAN_DNS_ACS = 5,
} QN_CONF_VPN_OP_TYPE;

typedef struct _QN_CONF_VPN {
    uint8_t Type; // QN_CONF_VPN_TYPE
    uint8_t Pad[3];
    uint32_t VpnId;
    uint32_t NoNamespace; // 0: the VPN has its own network namespace
    uint8_t Reserved[4];
} QN_CONF_VPN;
static_assert(sizeof(QN_CONF_VPN) == 16, "QN_CONF_VPN layout");
static_assert(offsetof(QN_CONF_VPN, VpnId) == 4, "QN_CONF_VPN layout");
static_assert(offsetof(QN_CONF_VPN, NoNamespace) == 8, "QN_CONF_VPN layout");

// ---- datapath interface status (IMC module 24) ----

#define QN_CONF_DP_IF_OP_TYPE_GET_STATUS 0

typedef struct _QN_CONF_DP_IF_KEY {
    uint32_t VpnId;
    uint8_t DpIfType; // _QN_CONF_DP_IF_TYPE
    uint8_t Pad[3];
    uint32_t DpIfId;
    uint8_t Pad1[4];
} QN_CONF_DP_IF_KEY;
static_assert(sizeof(QN_CONF_DP_IF_KEY) == 16, "QN_CONF_DP_IF_KEY layout");
static_assert(offsetof(QN_CONF_DP_IF_KEY, DpIfType) == 4, "QN_CONF_DP_IF_KEY layout");
static_assert(offsetof(QN_CONF_DP_IF_KEY, DpIfId) == 8, "QN_CONF_DP_IF_KEY layout");

// ---- notices the agent's decoder reads that no part of this system sends ----

// Packet I/O's interface notice (dispatch module 4, type 14); Type is a QN_NETIO_NOTIFY_TYPE.
typedef struct _QN_CONF_IF_RA_PREFIX {
    uint8_t Prefix[16];
    uint8_t PrefixLen;
    uint8_t Pad[3];
    uint32_t ValidTime;
    uint32_t PreferedTime;
} QN_CONF_IF_RA_PREFIX;
static_assert(sizeof(QN_CONF_IF_RA_PREFIX) == 28, "QN_CONF_IF_RA_PREFIX layout");

typedef struct _QN_CONF_IF_RAINFO {
    uint8_t Gateway[16];
    uint16_t GwLifeTime;
    uint16_t GwPriority;
    uint32_t AddrType; // 0 SLAAC, 1 STATELESS_DHCP, 2 DHCP, 3 SLAAC_AND_DHCP
    QN_CONF_IF_RA_PREFIX Prefix;
    uint8_t DnsIp6[2][16];
} QN_CONF_IF_RAINFO;
static_assert(sizeof(QN_CONF_IF_RAINFO) == 84, "QN_CONF_IF_RAINFO layout");
static_assert(offsetof(QN_CONF_IF_RAINFO, Prefix) == 24, "QN_CONF_IF_RAINFO layout");
static_assert(offsetof(QN_CONF_IF_RAINFO, DnsIp6) == 52, "QN_CONF_IF_RAINFO layout");

typedef struct _QN_NETIO_STATE_NOTIFY_COMM {
    uint32_t VpnId;
    char IfName[QN_CONF_IF_NAME_LEN];
    uint16_t LanId;
    uint8_t WanId;
    uint8_t Pad;
} QN_NETIO_STATE_NOTIFY_COMM;
static_assert(sizeof(QN_NETIO_STATE_NOTIFY_COMM) == 24, "QN_NETIO_STATE_NOTIFY_COMM layout");

typedef struct _QN_NETIO_STATE_NOTIFY {
    uint8_t Type;
    uint8_t Pad[3];
    union {
        QN_CONF_IP_MASK IfAddr;
        uint8_t IfState; // 0 up
        uint16_t Mtu;
        QN_CONF_IF_RAINFO IfRaInfo;
    };
    QN_NETIO_STATE_NOTIFY_COMM CommInfo;
} QN_NETIO_STATE_NOTIFY;
static_assert(sizeof(QN_NETIO_STATE_NOTIFY) == 112, "QN_NETIO_STATE_NOTIFY layout");
static_assert(offsetof(QN_NETIO_STATE_NOTIFY, IfAddr) == 4, "QN_NETIO_STATE_NOTIFY layout");
static_assert(offsetof(QN_NETIO_STATE_NOTIFY, CommInfo) == 88, "QN_NETIO_STATE_NOTIFY layout");

// Packet I/O's loopback state (dispatch module 4, type 30).
typedef struct _QN_NETIO_LOOPBACK_STATUS_NOTIFY {
    char IfName[QN_CONF_IF_NAME_LEN];
    uint32_t LanId;
    uint16_t Status;
    uint16_t VlanId;
} QN_NETIO_LOOPBACK_STATUS_NOTIFY;
static_assert(sizeof(QN_NETIO_LOOPBACK_STATUS_NOTIFY) == 24, "QN_NETIO_LOOPBACK_STATUS_NOTIFY layout");

// The head of a cluster message (dispatch module 3, type 32).
#define QN_SA_NOTIFY_CLUSTER_STATUS_REPORT 0
#define QN_SA_NOTIFY_UNSPEC 1
typedef struct _QN_SA_CLUSTER_MSG_HEADER {
    uint8_t SAMsgType;
    uint8_t Pad[3];
    uint32_t SAMsgLen; // the whole message, this head included
} QN_SA_CLUSTER_MSG_HEADER;
static_assert(sizeof(QN_SA_CLUSTER_MSG_HEADER) == 8, "QN_SA_CLUSTER_MSG_HEADER layout");

// IMC module 8, the engines' settings: one QN_CONF_ENGINE per request, applied on every engine.
enum {
    QN_IMC_ENGINE_OPTYPE_SET = 0,
    QN_IMC_ENGINE_OPTYPE_GET = 1,
    QN_IMC_ENGINE_OPTYPE_UNIT_TEST = 2,
    QN_IMC_ENGINE_OPTYPE_MAX = 3,
};

// Kind of a QN_CONF_ENGINE; only 0, 1 and 4 travel on IMC, the rest name the engine's own
// configuration events.
enum {
    QN_CONF_ENGINE_TYPE_NONE = 0,
    QN_CONF_ENGINE_TYPE_MULTI = 1,
    QN_CONF_ENGINE_TYPE_BANDLIMIT = 2,
    QN_CONF_ENGINE_TYPE_BANDLIMIT_AND_COPY = 3,
    QN_CONF_ENGINE_TYPE_PCAP_IP_FILTER = 4,
    QN_CONF_ENGINE_TYPE_CREATE_SHAPER = 5,
    QN_CONF_ENGINE_TYPE_DESTROY_SHAPER = 6,
    QN_CONF_ENGINE_TYPE_CREATE_MASTER_LTT = 7,
    QN_CONF_ENGINE_TYPE_CREATE_SLAVER_LTT = 8,
    QN_CONF_ENGINE_TYPE_CREATE_FLOW_ENUM = 9,
    QN_CONF_ENGINE_TYPE_DESTROY_FLOW_ENUM = 10,
    QN_CONF_ENGINE_TYPE_BANDWIDTH_GURANTEES = 11,
    QN_CONF_ENGINE_TYPE_MAX = 12,
};

#define QN_CONF_ENGINE_MULTI_VALUE_MAX 8
#define QN_CONF_ENGINE_PCAP_IP_FILTER_MAX 8

typedef struct _QN_CONF_ENGINE_SINGLE {
    uint8_t Type; // the engine's setting number
    uint8_t ShaperId;
    uint8_t Rsvd[2];
    uint32_t Value;
} QN_CONF_ENGINE_SINGLE;
static_assert(sizeof(QN_CONF_ENGINE_SINGLE) == 8, "engine single value");

typedef struct _QN_CONF_ENGINE_MULTI_VALUE {
    uint8_t Type;
    uint8_t ShaperId;
    uint8_t Num; // values in use, 1 to 8
    uint8_t Rsvd;
    uint32_t Value[QN_CONF_ENGINE_MULTI_VALUE_MAX];
} QN_CONF_ENGINE_MULTI_VALUE;
static_assert(sizeof(QN_CONF_ENGINE_MULTI_VALUE) == 36, "engine multi value");

// Capture filter: IPv4 addresses as numbers whose most significant byte is the first octet.
typedef struct _QN_CONF_ENGINE_PCAP_IP_FILTER {
    uint8_t Num;
    uint8_t FilterIpMask[QN_CONF_ENGINE_PCAP_IP_FILTER_MAX];
    uint8_t Rsvd[3];
    uint32_t FilterIp[QN_CONF_ENGINE_PCAP_IP_FILTER_MAX];
} QN_CONF_ENGINE_PCAP_IP_FILTER;
static_assert(sizeof(QN_CONF_ENGINE_PCAP_IP_FILTER) == 44, "engine capture filter");
static_assert(offsetof(QN_CONF_ENGINE_PCAP_IP_FILTER, FilterIp) == 12, "engine capture filter");

// QN_CONF_ENGINE_BANDLIMIT (the shapers' record above) sizes the union.

// The payload of every module-8 request: all 104 bytes cleared before the chosen member is
// filled, so padding and the bytes after it travel as zeros.
typedef struct _QN_CONF_ENGINE {
    uint8_t ConfType; // QN_CONF_ENGINE_TYPE_*
    uint8_t Rsvd[3];
    union {
        QN_CONF_ENGINE_SINGLE Conf;
        QN_CONF_ENGINE_MULTI_VALUE MultiConf;
        QN_CONF_ENGINE_PCAP_IP_FILTER PcapIpFilterConf;
        QN_CONF_ENGINE_BANDLIMIT BandLimitConf;
    };
} QN_CONF_ENGINE;
static_assert(sizeof(QN_CONF_ENGINE) == 104, "engine record");
static_assert(offsetof(QN_CONF_ENGINE, Conf.Value) == 8, "engine record");
static_assert(offsetof(QN_CONF_ENGINE, MultiConf.Num) == 6, "engine record");
static_assert(offsetof(QN_CONF_ENGINE, MultiConf.Value) == 8, "engine record");
static_assert(offsetof(QN_CONF_ENGINE, PcapIpFilterConf.FilterIpMask) == 5, "engine record");
static_assert(offsetof(QN_CONF_ENGINE, PcapIpFilterConf.FilterIp) == 16, "engine record");

// IMC module 17, the datapath probe switch: SET turns it on until TimeOut seconds from now (a
// later SET only moves that forward) and takes the allow-related bit; RESET turns it off.
typedef enum _QN_CONF_PROBE_OP_TYPE {
    QN_CONF_PROBE_OP_TYPE_SET = 0,
    QN_CONF_PROBE_OP_TYPE_RESET = 1,
} QN_CONF_PROBE_OP_TYPE;

// Byte 0 of the record; bits 1-7 are sent as 0 and ignored.
#define QN_CONF_PROBE_BIT0_ALLOW_RELATED 0x01U // probe packets may use related flows

typedef struct _QN_CONF_PROBE {
    uint8_t Flags; // QN_CONF_PROBE_BIT*
    uint8_t Pad[3];
    uint32_t TimeOut;
} QN_CONF_PROBE;
static_assert(sizeof(QN_CONF_PROBE) == 8, "probe switch record");
static_assert(offsetof(QN_CONF_PROBE, Flags) == 0, "probe switch record");
static_assert(offsetof(QN_CONF_PROBE, TimeOut) == 4, "probe switch record");

// IMC module 23, the policy-probe table: ADD_ENTRY adds or replaces the entry of (CustomerId,
// PolicyId, ProbeSubId); DEL_ENTRY deletes by PolicyId as DelOption says.
typedef enum _QN_CONF_POLICY_PROBE_OP_TYPE {
    QN_CONF_POLICY_PROBE_OP_TYPE_ADD_ENTRY = 0,
    QN_CONF_POLICY_PROBE_OP_TYPE_DEL_ENTRY = 1,
} QN_CONF_POLICY_PROBE_OP_TYPE;

#define QN_CONF_POLICY_PROBE_DEL_WILDCARD 0x01U // every entry of the policy, not the first of the sub id
#define QN_CONF_POLICY_PROBE_DEL_SKIP_DNS 0x02U // keep the policy's DNS entries
#define QN_CONF_POLICY_PROBE_ENABLE 0x01U
#define QN_CONF_POLICY_PROBE_DOMAIN_LEN 256

typedef struct _QN_CONF_POLICY_PROBE_ICMP {
    uint8_t Enable; // QN_CONF_POLICY_PROBE_ENABLE
    uint8_t Pad;
    uint16_t LowerEchoId;
    uint16_t UpperEchoId;
} QN_CONF_POLICY_PROBE_ICMP;

typedef struct _QN_CONF_POLICY_PROBE_TCP {
    uint8_t Enable; // QN_CONF_POLICY_PROBE_ENABLE
    uint8_t Pad;
    uint16_t LowerSrcPort;
    uint16_t UpperSrcPort;
} QN_CONF_POLICY_PROBE_TCP;

typedef struct _QN_CONF_POLICY_PROBE_DNS {
    uint8_t Enable; // QN_CONF_POLICY_PROBE_ENABLE
    char Domain[QN_CONF_POLICY_PROBE_DOMAIN_LEN];
} QN_CONF_POLICY_PROBE_DNS;

typedef struct _QN_CONF_POLICY_PROBE_ENTRY {
    uint32_t CustomerId;
    uint32_t PolicyId;
    uint32_t ProbeSubId;
    uint8_t DelOption; // QN_CONF_POLICY_PROBE_DEL_*
    uint8_t Pad0;
    QN_CONF_POLICY_PROBE_ICMP Icmp;
    QN_CONF_POLICY_PROBE_TCP Tcp;
    QN_CONF_POLICY_PROBE_DNS Dns;
    uint8_t Pad1[5];
    QN_CONF_RULE_ACTION_OUTPUT Output; // only the priority bit of Bits is kept
    uint32_t TimeOut;                  // seconds of life
    uint8_t Pad2[4];
} QN_CONF_POLICY_PROBE_ENTRY;
static_assert(sizeof(QN_CONF_POLICY_PROBE_ENTRY) == 304, "policy probe record");
static_assert(offsetof(QN_CONF_POLICY_PROBE_ENTRY, Icmp.LowerEchoId) == 16, "policy probe record");
static_assert(offsetof(QN_CONF_POLICY_PROBE_ENTRY, Tcp) == 20, "policy probe record");
static_assert(offsetof(QN_CONF_POLICY_PROBE_ENTRY, Tcp.UpperSrcPort) == 24, "policy probe record");
static_assert(offsetof(QN_CONF_POLICY_PROBE_ENTRY, Dns.Domain) == 27, "policy probe record");
static_assert(offsetof(QN_CONF_POLICY_PROBE_ENTRY, Output) == 288, "policy probe record");
static_assert(offsetof(QN_CONF_POLICY_PROBE_ENTRY, TimeOut) == 296, "policy probe record");

#endif
