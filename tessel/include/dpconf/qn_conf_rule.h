// The rule record that the agent builds and the datapath decodes: the payload of IMC module 4
// (operation = table << 8 | action). Defined once for both sides; host byte order, every
// reserved byte zero. One-bit flags live in plain bytes and words and are read and written
// through the masks below.
#ifndef QN_CONF_RULE_H
#define QN_CONF_RULE_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_inet_addr.h"

// Lays out one fixed-size rule record, the statistics and notice records that refer to it, and the
// numbers and masks their bytes hold. The head carries the table and the action, the same pair
// that forms the IMC operation; the match and the actions follow as flat structs without pointers,
// so a rule can travel as plain bytes. Lists are full-length arrays whose count sits in a separate
// field, and unions hold alternatives that a flag or mode byte must tell apart. The static_asserts
// pin sizes and offsets, so a changed field stops the build instead of shifting what the other
// side reads.
typedef enum _QN_CONF_RULE_TBL_TYPE {
    QN_CONF_RULE_TBL_TYPE_POLICY = 0,
    QN_CONF_RULE_TBL_TYPE_SNAT = 1,
    QN_CONF_RULE_TBL_TYPE_DNAT = 2,
    QN_CONF_RULE_TBL_TYPE_DNS = 3,
    QN_CONF_RULE_TBL_TYPE_DNSPROXY = 4,
    QN_CONF_RULE_TBL_TYPE_AUTH = 5,
    __QN_CONF_RULE_TBL_TYPE_MAX = 6,
} QN_CONF_RULE_TBL_TYPE;

// The low byte of the IMC operation, also held in OpType of the record. The last enumerator is a
// bound, not an action: valid values are below 6.
typedef enum _QN_CONF_RULE_OP_TYPE {
    QN_CONF_RULE_OP_TYPE_INSERT = 0,
    QN_CONF_RULE_OP_TYPE_UPDATE = 1,
    QN_CONF_RULE_OP_TYPE_DELETE = 2,
    QN_CONF_RULE_OP_TYPE_ORDER = 3,
    QN_CONF_RULE_OP_TYPE_GET_STATS_ALL = 4,
    QN_CONF_RULE_OP_TYPE_FLUSH = 5,
    __QN_CONF_RULE_OP_TYPE_MAX = 6,
} QN_CONF_RULE_OP_TYPE;

// The IMC operation of module 4: table << 8 | action.
#define QN_IMC_OP_TYPE_RULE(Table, Action) ((uint16_t)(((Table) << 8) | (Action)))
// The macro's results spelled out: DNS (3) with ORDER (3) gives 3 << 8 | 3 = 771. The type shares
// its name with the macro, which the preprocessor expands only before an opening parenthesis; a
// function-style cast to this type would therefore invoke the macro instead.
typedef enum _QN_IMC_OP_TYPE_RULE {
    QN_IMC_OP_TYPE_RULE_POLICY_INSERT = 0,
    QN_IMC_OP_TYPE_RULE_POLICY_UPDATE = 1,
    QN_IMC_OP_TYPE_RULE_POLICY_DELETE = 2,
    QN_IMC_OP_TYPE_RULE_POLICY_ORDER = 3,
    QN_IMC_OP_TYPE_RULE_POLICY_GET_STATS_ALL = 4,
    // Tables lie 256 apart because the table fills the high byte: for 259, 259 >> 8 = 1 (SNAT) and
    // 259 & 0xFF = 3 (ORDER).
    QN_IMC_OP_TYPE_RULE_SNAT_INSERT = 256,
    QN_IMC_OP_TYPE_RULE_SNAT_UPDATE = 257,
    QN_IMC_OP_TYPE_RULE_SNAT_DELETE = 258,
    QN_IMC_OP_TYPE_RULE_SNAT_ORDER = 259,
    QN_IMC_OP_TYPE_RULE_SNAT_GET_STATS_ALL = 260,
    QN_IMC_OP_TYPE_RULE_DNAT_INSERT = 512,
    QN_IMC_OP_TYPE_RULE_DNAT_UPDATE = 513,
    QN_IMC_OP_TYPE_RULE_DNAT_DELETE = 514,
    QN_IMC_OP_TYPE_RULE_DNAT_ORDER = 515,
    QN_IMC_OP_TYPE_RULE_DNAT_GET_STATS_ALL = 516,
    QN_IMC_OP_TYPE_RULE_DNS_INSERT = 768,
    QN_IMC_OP_TYPE_RULE_DNS_UPDATE = 769,
    QN_IMC_OP_TYPE_RULE_DNS_DELETE = 770,
    QN_IMC_OP_TYPE_RULE_DNS_ORDER = 771,
    QN_IMC_OP_TYPE_RULE_DNS_GET_STATS_ALL = 772,
    QN_IMC_OP_TYPE_RULE_DNSPROXY_INSERT = 1024,
    QN_IMC_OP_TYPE_RULE_DNSPROXY_UPDATE = 1025,
    QN_IMC_OP_TYPE_RULE_DNSPROXY_DELETE = 1026,
    QN_IMC_OP_TYPE_RULE_DNSPROXY_ORDER = 1027,
    QN_IMC_OP_TYPE_RULE_DNSPROXY_GET_STATS_ALL = 1028,
    // The only enumerator for action 5: 4 << 8 | 5 = 1029. For the other tables the macro can form
    // the number, but no name is declared here.
    QN_IMC_OP_TYPE_RULE_DNSPROXY_FLUSH = 1029,
    QN_IMC_OP_TYPE_RULE_AUTH_INSERT = 1280,
    QN_IMC_OP_TYPE_RULE_AUTH_UPDATE = 1281,
    QN_IMC_OP_TYPE_RULE_AUTH_DELETE = 1282,
    QN_IMC_OP_TYPE_RULE_AUTH_ORDER = 1283,
    QN_IMC_OP_TYPE_RULE_AUTH_GET_STATS_ALL = 1284,
} QN_IMC_OP_TYPE_RULE;

// Port types of outputs, in-ports and out-ports; 11 and above are the datapath's own.
typedef enum _QN_CONF_DP_IF_TYPE {
    QN_CONF_DP_IF_TYPE_NORMAL = 0,
    QN_CONF_DP_IF_TYPE_LAN = 1,
    QN_CONF_DP_IF_TYPE_WAN = 2,
    QN_CONF_DP_IF_TYPE_QNCONN_C2C = 3,
    QN_CONF_DP_IF_TYPE_QNCONN_C2P = 4,
    QN_CONF_DP_IF_TYPE_TRANSCONN = 5,
    QN_CONF_DP_IF_TYPE_LOCAL = 6,
    QN_CONF_DP_IF_TYPE_CONTINUE = 9,
    QN_CONF_DP_IF_TYPE_DROP = 10,
    // Bound of the types a rule may name. It equals the next enumerator, so a test against it also
    // shuts out the datapath's own types, and one switch cannot have a case for both names. Values
    // 7 and 8 lie below the bound without a name.
    __QN_CONF_DP_IF_TYPE_MAX = 11,
    QN_DP_IF_TYPE_LAN_BY_ENGINE = 11,
    QN_DP_IF_TYPE_LAN_BY_CONN = 12,
    QN_DP_IF_TYPE_PHY = 14,
} QN_CONF_DP_IF_TYPE;

// Chosen once per rule, in OutputStrategy, so it governs the whole output array and not a single
// output.
typedef enum _QN_CONF_RULE_ACTION_OUTPUT_STRATEGY {
    QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_FAILOVER = 0,
    QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_AVAILABLE = 1,
    QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING = 2,
    __QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_MAX = 3,
} QN_CONF_RULE_ACTION_OUTPUT_STRATEGY;

// NORMAL is 0, so a zeroed NAT block already reads as a valid mode. Whether a rule translates at
// all has to come from the SNAT and DNAT action flags.
typedef enum _QN_CONF_RULE_NAT_MODE {
    QN_CONF_RULE_NAT_MODE_NORMAL = 0,
    QN_CONF_RULE_NAT_MODE_STATIC = 1,
    QN_CONF_RULE_NAT_MODE_LAN_MASQUERADE = 2,
    QN_CONF_RULE_NAT_MODE_MAX = 3,
} QN_CONF_RULE_NAT_MODE;

// Tells which form the address list of the NAT block takes. SINGLE alone does not settle it, as
// that form has an IPv4 and an IPv6 array; IpType decides between them.
typedef enum _QN_CONF_RULE_NAT_IP_MODE {
    QN_CONF_RULE_NAT_IP_MODE_SINGLE = 0,
    QN_CONF_RULE_NAT_IP_MODE_MASK = 1,
    QN_CONF_RULE_NAT_IP_MODE_RANGE = 2,
    QN_CONF_RULE_NAT_IP_MODE_MAX = 3,
} QN_CONF_RULE_NAT_IP_MODE;

typedef enum _QN_CONF_RULE_MATCH_API_TYPE {
    QN_CONF_RULE_MATCH_API_TYPE_NONE = 0,
    QN_CONF_RULE_MATCH_API_TYPE_INTERFACE_IP = 1,
    QN_CONF_RULE_MATCH_API_TYPE_MAX = 2,
} QN_CONF_RULE_MATCH_API_TYPE;

typedef enum _QN_CONF_RULE_ACTION_EXT_TYPE {
    QN_CONF_RULE_ACTION_EXT_TYPE_ATK_ZONE = 0,
    QN_CONF_RULE_ACTION_EXT_TYPE_APP_PROFILE = 1,
    // Also the length of ExtensionArray: one more type adds 40 bytes to the actions and to the
    // rule, and the layout asserts then fail until both sides agree on the new size.
    QN_CONF_RULE_ACTION_EXT_TYPE_MAX = 2,
} QN_CONF_RULE_ACTION_EXT_TYPE;

// Capacity of each list other than ports. It fits the 8-bit counts, but such a count can still
// hold up to 255, so it must be checked against 64 before it bounds a loop over the array.
#define QN_CONF_RULE_LIST_MAX 64
// Above 255, which is why the two port counts are 16 bits wide while the other counts take one
// byte.
#define QN_CONF_RULE_PORT_MAX 1024
#define QN_CONF_RULE_NAME_LEN 64
// Bit 31 of the rule id: a rule the agent installs for itself.
#define QN_CONF_RULE_LOCAL_ID 0x80000000U

// Flag word of the head (offset 4).
#define QN_CONF_RULE_DUAL 0x0001U
#define QN_CONF_RULE_INVALID 0x0002U
#define QN_CONF_RULE_EXCLU 0x0004U
#define QN_CONF_RULE_RELATED 0x0008U
#define QN_CONF_RULE_REVAL 0x0010U
#define QN_CONF_RULE_L2 0x0020U
#define QN_CONF_RULE_L3 0x0040U
#define QN_CONF_RULE_CTRL_FLOW 0x0080U
#define QN_CONF_RULE_PROBE 0x0100U
#define QN_CONF_RULE_NO_GEN_FLOW 0x0200U
// The highest bit in use; 0xF800 of the 16-bit word remains unassigned.
#define QN_CONF_RULE_TRANSIT 0x0400U

// Match flags (byte 13 of the match).
#define QN_CONF_RULE_MATCH_SRC_IPSET 0x01U
#define QN_CONF_RULE_MATCH_DST_IPSET 0x02U
#define QN_CONF_RULE_MATCH_SRC_IP_RANGE 0x04U
#define QN_CONF_RULE_MATCH_DST_IP_RANGE 0x08U
// Has no source counterpart, unlike the set and range bits, which come in pairs.
#define QN_CONF_RULE_MATCH_DST_IP_API 0x10U
#define QN_CONF_RULE_MATCH_ACS_NAME 0x20U
#define QN_CONF_RULE_MATCH_IN_VPN 0x40U
// Takes the last bit of the byte. A further match flag needs another byte, and both sides must
// learn to read it.
#define QN_CONF_RULE_MATCH_IN_POLICY 0x80U

// Action flags (byte 0 and byte 1 of the actions).
#define QN_CONF_RULE_ACTION_SNAT 0x01U
#define QN_CONF_RULE_ACTION_DNAT 0x02U
#define QN_CONF_RULE_ACTION_ACCE 0x04U
#define QN_CONF_RULE_ACTION_AUTHED 0x08U
#define QN_CONF_RULE_ACTION_SET_DSCP 0x10U
#define QN_CONF_RULE_ACTION_SET_REG 0x20U
#define QN_CONF_RULE_ACTION_SET_VPN 0x40U
#define QN_CONF_RULE_ACTION_SET_POLICY 0x80U
// Numbering restarts here because the eight flags above fill byte 0. This mask belongs to
// MoreFlags; applied to Flags it would compile and mean SNAT, just as RESUBMIT would mean DNAT.
#define QN_CONF_RULE_ACTION_REV_OUT_FORCE 0x01U
#define QN_CONF_RULE_ACTION_RESUBMIT 0x02U

// Output bits (byte 5 of an output).
#define QN_CONF_RULE_OUTPUT_PRIORITY 0x01U
#define QN_CONF_RULE_OUTPUT_PROBE 0x02U

// An address range; IPv4 bounds as host-order numbers in their first four bytes.
typedef struct _QN_CONF_IP_RANGE {
    uint8_t IpType; // 0 IPv4, 1 IPv6
    uint8_t Reserved[3];
    QN_INET_ADDR LowerIp;
    QN_INET_ADDR UpperIp;
} QN_CONF_IP_RANGE;
// 4 + 16 + 16 = 36: the type byte is padded to four so that both addresses start on a 32-bit
// boundary.
static_assert(sizeof(QN_CONF_IP_RANGE) == 36, "QN_CONF_IP_RANGE layout");
static_assert(offsetof(QN_CONF_IP_RANGE, LowerIp) == 4, "QN_CONF_IP_RANGE layout");
static_assert(offsetof(QN_CONF_IP_RANGE, UpperIp) == 20, "QN_CONF_IP_RANGE layout");

typedef struct _QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE {
    uint16_t LowerPort;
    uint16_t UpperPort;
} QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE;
static_assert(sizeof(QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE) == 4, "port range layout");

// Type comes first and Id second, the reverse of an output entry. Both are 8 bytes, so copying one
// over the other would go unnoticed by a size check yet swap the fields.
typedef struct _QN_CONF_RULE_MATCH_KEY_IFPORT {
    uint8_t Type; // QN_CONF_DP_IF_TYPE
    uint8_t Reserved[3];
    uint32_t Id;
} QN_CONF_RULE_MATCH_KEY_IFPORT;
static_assert(sizeof(QN_CONF_RULE_MATCH_KEY_IFPORT) == 8, "port layout");
static_assert(offsetof(QN_CONF_RULE_MATCH_KEY_IFPORT, Id) == 4, "port layout");

// The members overlay one another and nothing in the union records which was written. The reader
// has to go by the set, range and API bits in Flags of the match, so writer and flags must change
// together.
typedef union _QN_CONF_RULE_MATCH_ADDR {
    QN_CONF_IP_MASK Ip[QN_CONF_RULE_LIST_MAX];
    char IpSetName[QN_CONF_RULE_NAME_LEN];
    QN_CONF_IP_RANGE IpRange[QN_CONF_RULE_LIST_MAX];
    // Occupies the same byte as the first character of the set name and the first byte of the
    // first list entry, so it means something only while the API bit is set.
    uint8_t IpApiType; // QN_CONF_RULE_MATCH_API_TYPE, destination only
} QN_CONF_RULE_MATCH_ADDR;
// The range list is the largest member: 64 * 36 = 2304 bytes, taken up even when a side holds one
// address or a short name.
static_assert(sizeof(QN_CONF_RULE_MATCH_ADDR) == 2304, "address union layout");

// Counts and ids come first, then the arrays at fixed offsets. Entries beyond a count are still
// part of the record, so a reader must stop at the count rather than look for an end marker.
typedef struct _QN_CONF_RULE_MATCH {
    uint8_t SrcIpNum;
    uint8_t DstIpNum;
    uint16_t SrcPortNum;
    uint16_t DstPortNum;
    uint8_t EthTypeNum;
    uint8_t ProtoNum;
    uint8_t DscpNum;
    uint8_t TransIdNum;
    uint8_t RegNum;
    uint8_t InPortNum;
    uint8_t OutPortNum;
    uint8_t Flags; // QN_CONF_RULE_MATCH_*
    // Bytes 14 and 15, spelled out so that the 32-bit ids start at 16 without a hole the compiler
    // would leave unnamed.
    uint8_t Pad[2];
    // Goes with the IN_VPN bit, as InPolicyId goes with IN_POLICY. The two destination ids below
    // have no bit of their own in Flags.
    uint32_t InVpnId;
    uint32_t InPolicyId;
    uint32_t DstCustomerId;
    uint32_t DstClientId;
    QN_CONF_RULE_MATCH_ADDR Src;
    QN_CONF_RULE_MATCH_ADDR Dst;
    char AcsName[QN_CONF_RULE_NAME_LEN];
    QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE SrcPort[QN_CONF_RULE_PORT_MAX];
    QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE DstPort[QN_CONF_RULE_PORT_MAX];
    uint8_t Proto[QN_CONF_RULE_LIST_MAX];
    uint8_t Dscp[QN_CONF_RULE_LIST_MAX];
    uint16_t EthType[QN_CONF_RULE_LIST_MAX];
    uint16_t TransId[QN_CONF_RULE_LIST_MAX];
    uint32_t Reg[QN_CONF_RULE_LIST_MAX];
    QN_CONF_RULE_MATCH_KEY_IFPORT InPort[QN_CONF_RULE_LIST_MAX];
    QN_CONF_RULE_MATCH_KEY_IFPORT OutPort[QN_CONF_RULE_LIST_MAX];
} QN_CONF_RULE_MATCH;
// Head 32, two address unions 4608, name 64, ports 8192, protocols and DSCP 128, Ethernet types
// and TransId 256, registers 256, ports in and out 1024: together 14560.
static_assert(sizeof(QN_CONF_RULE_MATCH) == 14560, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, Flags) == 13, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, InVpnId) == 16, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, Src) == 32, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, Dst) == 2336, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, AcsName) == 4640, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, SrcPort) == 4704, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, DstPort) == 8800, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, Proto) == 12896, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, EthType) == 13024, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, Reg) == 13280, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, InPort) == 13536, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, OutPort) == 14048, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, SrcPortNum) == 2, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, DstPortNum) == 4, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, InPortNum) == 11, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, InPolicyId) == 20, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, DstCustomerId) == 24, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, DstClientId) == 28, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, Dscp) == 12960, "QN_CONF_RULE_MATCH layout");
static_assert(offsetof(QN_CONF_RULE_MATCH, TransId) == 13152, "QN_CONF_RULE_MATCH layout");

typedef struct _QN_CONF_RULE_ACTION_OUTPUT {
    uint32_t Id;
    uint8_t Type; // QN_CONF_DP_IF_TYPE
    uint8_t Bits; // QN_CONF_RULE_OUTPUT_*
    uint8_t Reserved[2];
} QN_CONF_RULE_ACTION_OUTPUT;
static_assert(sizeof(QN_CONF_RULE_ACTION_OUTPUT) == 8, "output layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_OUTPUT, Type) == 4, "output layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_OUTPUT, Bits) == 5, "output layout");

// One NAT block serves both directions: the actions hold a single instance, so the source and
// destination flags refer to the same address list and the same port bytes.
typedef struct _QN_CONF_RULE_ACTION_NAT {
    uint8_t NatMode;   // QN_CONF_RULE_NAT_MODE
    uint8_t NatIpMode; // QN_CONF_RULE_NAT_IP_MODE
    uint8_t Reserved[2];
    // All four lists start at offset 4 and the range list sets the size. NatIpMode and IpType must
    // be read before any entry, since the same bytes parse as a number, an address, a mask or a
    // range.
    union {
        uint32_t Ip[QN_CONF_RULE_LIST_MAX]; // IPv4, host-order numbers
        QN_IN6_ADDR Ip6[QN_CONF_RULE_LIST_MAX];
        QN_CONF_IP_MASK IpMask[QN_CONF_RULE_LIST_MAX];
        QN_CONF_IP_RANGE IpRange[QN_CONF_RULE_LIST_MAX];
    };
    // Number of list entries in use, whichever union member holds them; the limit is 64.
    uint8_t IpNum;
    uint8_t IpType; // 0 IPv4, 1 IPv6
    // Port overlays PortRange.Min: writing Port = 8080 makes Min read 8080 and leaves Max as it
    // was. The action's direction has to be known before either is read.
    union {
        struct {
            uint16_t Min;
            uint16_t Max;
        } PortRange;   // source NAT
        uint16_t Port; // destination NAT
    };
    // The fields end at 2314; these six bytes bring the block to 2320, a multiple of 8. Without
    // them the size would be 2316 and the extensions behind it would move.
    uint8_t Reserved2[6];
} QN_CONF_RULE_ACTION_NAT;
static_assert(sizeof(QN_CONF_RULE_ACTION_NAT) == 2320, "QN_CONF_RULE_ACTION_NAT layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_NAT, IpNum) == 2308, "QN_CONF_RULE_ACTION_NAT layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_NAT, PortRange) == 2310, "QN_CONF_RULE_ACTION_NAT layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_NAT, IpType) == 2309, "QN_CONF_RULE_ACTION_NAT layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_NAT, Ip) == 4, "QN_CONF_RULE_ACTION_NAT layout");

// The array slot, numbered by the extension type, says what the entry is, so the entry stores no
// type of its own. Avail marks whether the slot is filled.
typedef struct _QN_CONF_RULE_ACTION_EXT {
    uint8_t Avail;
    uint8_t Reserved[3];
    // The text and the number share offset 4, and no field says which one was written; the slot's
    // type has to imply it.
    union {
        char IdStr[32];
        uint32_t Id;
    };
    uint8_t Reserved2[4];
} QN_CONF_RULE_ACTION_EXT;
static_assert(sizeof(QN_CONF_RULE_ACTION_EXT) == 40, "QN_CONF_RULE_ACTION_EXT layout");
static_assert(offsetof(QN_CONF_RULE_ACTION_EXT, Id) == 4, "QN_CONF_RULE_ACTION_EXT layout");

// A set value is paired with a flag, such as SetDscpValue with SET_DSCP, because 0 is itself a
// legal DSCP and cannot stand for "leave unchanged". The two rate-limit ids have no bit in either
// flag byte.
typedef struct _QN_CONF_RULE_ACTIONS {
    uint8_t Flags;     // QN_CONF_RULE_ACTION_SNAT ... SET_POLICY
    uint8_t MoreFlags; // QN_CONF_RULE_ACTION_REV_OUT_FORCE, RESUBMIT
    uint8_t OutputNum;
    uint8_t OutputStrategy; // QN_CONF_RULE_ACTION_OUTPUT_STRATEGY
    uint8_t SetDscpValue;
    uint8_t Reserved[3];
    uint32_t SetRegValue;
    uint32_t SetVpnId;
    uint32_t SetPolicyId;
    uint32_t InboundRateLimitId;
    uint32_t OutboundRateLimitId;
    // Fills bytes 28 to 31 so that the output array starts at 32.
    uint8_t Reserved2[4];
    QN_CONF_RULE_ACTION_OUTPUT OutputArray[QN_CONF_RULE_LIST_MAX];
    QN_CONF_RULE_ACTION_NAT NatInfo;
    QN_CONF_RULE_ACTION_EXT ExtensionArray[QN_CONF_RULE_ACTION_EXT_TYPE_MAX];
} QN_CONF_RULE_ACTIONS;
// 32 + 64 * 8 = 544 for head and outputs, + 2320 for NAT = 2864, + 2 * 40 for the extensions =
// 2944.
static_assert(sizeof(QN_CONF_RULE_ACTIONS) == 2944, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, OutputArray) == 32, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, NatInfo) == 544, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, ExtensionArray) == 2864, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, SetDscpValue) == 4, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, SetRegValue) == 8, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, SetVpnId) == 12, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, SetPolicyId) == 16, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, InboundRateLimitId) == 20, "QN_CONF_RULE_ACTIONS layout");
static_assert(offsetof(QN_CONF_RULE_ACTIONS, OutboundRateLimitId) == 24, "QN_CONF_RULE_ACTIONS layout");

// Table and OpType repeat what the IMC operation says: an SNAT insert travels as operation 256
// with Table 1 and OpType 0. A sender has to keep the two in step.
typedef struct _QN_CONF_RULE {
    uint8_t OpType; // QN_CONF_RULE_OP_TYPE
    uint8_t Table;  // QN_CONF_RULE_TBL_TYPE
    uint8_t Zone;
    uint8_t ProxyProtocol;
    uint16_t Flags; // QN_CONF_RULE_DUAL ... TRANSIT
    uint8_t Reserved[2];
    int32_t RuleVer;
    uint32_t VpnId;
    uint32_t Id; // QN_CONF_RULE_LOCAL_ID marks an agent-local rule
    uint32_t PreId;
    uint32_t CustomerId;
    // Puts the 64-bit TimeStamp at 32, on an 8-byte boundary, also under ABIs that align such a
    // field to four bytes only.
    uint8_t Pad[4];
    uint64_t TimeStamp;
    QN_CONF_RULE_MATCH Match;
    QN_CONF_RULE_ACTIONS Actions;
} QN_CONF_RULE;
// 40 + 14560 + 2944 = 17544 bytes, the same for a rule with one address as for a full one.
static_assert(sizeof(QN_CONF_RULE) == 17544, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, Flags) == 4, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, RuleVer) == 8, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, Id) == 16, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, CustomerId) == 24, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, TimeStamp) == 32, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, Match) == 40, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, Actions) == 14600, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, VpnId) == 12, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, PreId) == 20, "QN_CONF_RULE layout");
static_assert(offsetof(QN_CONF_RULE, Pad) == 28, "QN_CONF_RULE layout");

// One rule's statistics in the reply of operation GET_STATS_ALL (after the multi-entry head).
#define QN_CONF_RULE_STATS_EXCLU 0x01U
// These bits are not those of the rule head: EXCLU is 0x0004 there and 0x01 here, RELATED 0x0008
// and 0x02. The head's flag word must be translated, not copied.
#define QN_CONF_RULE_STATS_RELATED 0x02U
typedef struct _QN_CONF_RULE_STATS {
    uint32_t ZoneId;
    uint32_t VpnId; // 0xFFFFFFFF: any VPN
    uint32_t CustomerId;
    uint32_t RuleId; // QN_CONF_RULE_LOCAL_ID marks an agent-local rule
    uint32_t ActiveFlows;
    uint8_t Flags; // QN_CONF_RULE_STATS_EXCLU, QN_CONF_RULE_STATS_RELATED
    // Moves the first 64-bit counter from 21 to 24; six counters of 8 bytes then end the entry at
    // 72, so entries in an array stay aligned.
    uint8_t Pad[3];
    uint64_t TxBytes;
    uint64_t RxBytes;
    uint64_t TxPackets;
    uint64_t RxPackets;
    uint64_t TxBytesRealSend;
    uint64_t TxPacketsRealSend;
} QN_CONF_RULE_STATS;
static_assert(sizeof(QN_CONF_RULE_STATS) == 72, "QN_CONF_RULE_STATS layout");
static_assert(offsetof(QN_CONF_RULE_STATS, Flags) == 20, "QN_CONF_RULE_STATS layout");
static_assert(offsetof(QN_CONF_RULE_STATS, TxBytes) == 24, "QN_CONF_RULE_STATS layout");
static_assert(offsetof(QN_CONF_RULE_STATS, TxPacketsRealSend) == 64, "QN_CONF_RULE_STATS layout");

typedef enum _QN_POLICY_STATE {
    QN_POLICY_STATE_AVAILABLE = 0,
    QN_POLICY_STATE_UNAVAILABLE = 1,
} QN_POLICY_STATE;

// The notice of a Policy rule whose outputs became available or unavailable (notify type 38).
typedef struct _QN_NOTIFY_POLICY_STATE {
    uint32_t VpnId;
    uint32_t CustomerId;
    uint32_t PolicyId; // the rule's id
    // One byte here, as Zone is in the rule, whereas the statistics entry carries its zone in 32
    // bits.
    uint8_t ZoneId;
    uint8_t State; // QN_POLICY_STATE
    uint8_t Pad[2];
    uint32_t DstCustomerId;
    uint32_t DstClientId;
} QN_NOTIFY_POLICY_STATE;
static_assert(sizeof(QN_NOTIFY_POLICY_STATE) == 24, "QN_NOTIFY_POLICY_STATE layout");
static_assert(offsetof(QN_NOTIFY_POLICY_STATE, ZoneId) == 12, "QN_NOTIFY_POLICY_STATE layout");
static_assert(offsetof(QN_NOTIFY_POLICY_STATE, DstCustomerId) == 16, "QN_NOTIFY_POLICY_STATE layout");

#endif
