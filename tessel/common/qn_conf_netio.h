// Configuration records of the datapath's interface, LAN and WAN tables as they travel over
// IMC (module NETIO) between the agent and the datapath. Both sides include this one header;
// the layouts are fixed, host byte order. Bit fields packed into a byte are read and written
// through the accessors below, never through C bit-fields.
#ifndef QN_CONF_NETIO_H
#define QN_CONF_NETIO_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tessel/include/qn_inet_addr.h"

#define QN_CONF_IF_NAME_LEN 16
#define QN_CONF_IP_MULTI_MAX 512
#define QN_CONF_SUBIF_MAX 16
#define QN_CONF_IPSET_NAME_LEN 64

// An address with its prefix length, an element of many records.
typedef struct _QN_CONF_IP_MASK {
    union {
        uint32_t Ip;     // IPv4, host byte order
        QN_IN6_ADDR Ip6; // IPv6, network byte order
        // The same bytes under the name the set engine's records use.
        union {
            uint32_t Ip;
            QN_IN6_ADDR Ip6;
        } Addr;
    };
    uint8_t IpType; // QN_IN_ADDR_TYPE_IPV4 0, QN_IN_ADDR_TYPE_IPV6 1
    uint8_t Mask;   // prefix length
    uint8_t Reserved[2];
} QN_CONF_IP_MASK;

static_assert(sizeof(QN_CONF_IP_MASK) == 20, "QN_CONF_IP_MASK layout");
static_assert(offsetof(QN_CONF_IP_MASK, IpType) == 16, "QN_CONF_IP_MASK layout");
static_assert(offsetof(QN_CONF_IP_MASK, Mask) == 17, "QN_CONF_IP_MASK layout");

// The IPv4 addresses of an interface.
typedef struct _QN_CONF_IPMULTI {
    uint16_t IpCnt;
    uint8_t Reserved[2];
    uint32_t Ip[QN_CONF_IP_MULTI_MAX];  // host byte order
    uint8_t Mask[QN_CONF_IP_MULTI_MAX]; // prefix lengths
    uint32_t BroadcastIp;
} QN_CONF_IPMULTI;

static_assert(sizeof(QN_CONF_IPMULTI) == 2568, "QN_CONF_IPMULTI layout");
static_assert(offsetof(QN_CONF_IPMULTI, Ip) == 4, "QN_CONF_IPMULTI layout");
static_assert(offsetof(QN_CONF_IPMULTI, Mask) == 2052, "QN_CONF_IPMULTI layout");
static_assert(offsetof(QN_CONF_IPMULTI, BroadcastIp) == 2564, "QN_CONF_IPMULTI layout");

// The IPv6 addresses of an interface.
typedef struct _QN_CONF_IP6MULTI {
    uint16_t IpCnt;
    uint8_t Reserved[2];
    QN_IN6_ADDR Ip[QN_CONF_IP_MULTI_MAX];
    uint8_t Mask[QN_CONF_IP_MULTI_MAX];
} QN_CONF_IP6MULTI;

static_assert(sizeof(QN_CONF_IP6MULTI) == 8708, "QN_CONF_IP6MULTI layout");
static_assert(offsetof(QN_CONF_IP6MULTI, Ip) == 4, "QN_CONF_IP6MULTI layout");
static_assert(offsetof(QN_CONF_IP6MULTI, Mask) == 8196, "QN_CONF_IP6MULTI layout");

// Interface kinds (bits 0-3 of the interface record's first byte).
typedef enum _QN_CONF_IF_TYPE {
    QN_CONF_IF_TYPE_PYHSICAL = 1,
    QN_CONF_IF_TYPE_MOBILE = 6,
} QN_CONF_IF_TYPE;

// Address protocols (bits 4-7 of the first byte; bits 0-3 of the second for IPv6).
typedef enum _QN_CONF_IF_PROTO {
    QN_CONF_IF_PROTO_NONE = 0,
    QN_CONF_IF_PROTO_STATIC = 1,
    QN_CONF_IF_PROTO_DHCP = 2,
    QN_CONF_IF_PROTO_PPPOE = 3,
    QN_CONF_IF_PROTO_LTE = 4,
} QN_CONF_IF_PROTO;

typedef enum _QN_CONF_IF_STATE {
    QN_CONF_IF_STATE_UP = 0,
    QN_CONF_IF_STATE_DOWN = 1,
    QN_CONF_IF_STATE_MAX = 2,
} QN_CONF_IF_STATE;

// The part of the interface record shared by every interface kind.
typedef struct _QN_CONF_IF_COMMON {
    uint8_t TypeProto;  // Type bits 0-3, Proto bits 4-7
    uint8_t Proto6Bits; // Proto6 bits 0-3, Dynamic bit 4, VlanReverse bit 5, Ipv6Flag bit 6
    uint8_t Reserved1[2];
    QN_CONF_IPMULTI IpMulti;
    QN_CONF_IP6MULTI Ip6Multi;
    uint8_t Reserved2[44];
    char IfName[QN_CONF_IF_NAME_LEN];
    uint8_t Reserved3[4];
} QN_CONF_IF_COMMON;

static_assert(sizeof(QN_CONF_IF_COMMON) == 11344, "QN_CONF_IF_COMMON layout");
static_assert(offsetof(QN_CONF_IF_COMMON, IpMulti) == 4, "QN_CONF_IF_COMMON layout");
static_assert(offsetof(QN_CONF_IF_COMMON, Ip6Multi) == 2572, "QN_CONF_IF_COMMON layout");
static_assert(offsetof(QN_CONF_IF_COMMON, IfName) == 11324, "QN_CONF_IF_COMMON layout");

typedef struct _QN_CONF_SUBIF_LIST {
    uint8_t IfCnt;
    char IfNames[QN_CONF_SUBIF_MAX][QN_CONF_IF_NAME_LEN];
} QN_CONF_SUBIF_LIST;

static_assert(sizeof(QN_CONF_SUBIF_LIST) == 257, "QN_CONF_SUBIF_LIST layout");

// The interface record (IMC module NETIO, operations add 1, delete 3 and get 4).
typedef struct _QN_CONF_IF {
    QN_CONF_IF_COMMON CommConf;
    uint8_t State; // QN_CONF_IF_STATE
    uint8_t Reserved1[3];
    union {
        struct {
            QN_CONF_SUBIF_LIST LanSubIfs;
            QN_CONF_SUBIF_LIST WanSubIfs;
        } BridgeConf;
        struct {
            uint8_t Mode;
            uint8_t IfCnt;
            char IfNames[QN_CONF_SUBIF_MAX][QN_CONF_IF_NAME_LEN];
        } BondingConf;
        int32_t TunFd;
    };
    uint16_t Mtu;
    uint8_t Mac[6];
    uint32_t VpnId;
    uint8_t WanId;
    uint8_t Reserved2;
    uint16_t LanId;
} QN_CONF_IF;

static_assert(sizeof(QN_CONF_IF) == 11880, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, State) == 11344, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, BridgeConf.LanSubIfs) == 11348, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, BridgeConf.WanSubIfs) == 11605, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, BondingConf.IfNames) == 11350, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, Mtu) == 11864, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, Mac) == 11866, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, VpnId) == 11872, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, WanId) == 11876, "QN_CONF_IF layout");
static_assert(offsetof(QN_CONF_IF, LanId) == 11878, "QN_CONF_IF layout");

static inline uint8_t QN_ConfIfGetType(const QN_CONF_IF *If)
{
    return If->CommConf.TypeProto & 0x0FU;
}
static inline void QN_ConfIfSetType(QN_CONF_IF *If, uint8_t Type)
{
    If->CommConf.TypeProto = static_cast<uint8_t>((If->CommConf.TypeProto & 0xF0U) | (Type & 0x0FU));
}
static inline uint8_t QN_ConfIfGetProto(const QN_CONF_IF *If)
{
    return static_cast<uint8_t>(If->CommConf.TypeProto >> 4);
}
static inline void QN_ConfIfSetProto(QN_CONF_IF *If, uint8_t Proto)
{
    If->CommConf.TypeProto = static_cast<uint8_t>((If->CommConf.TypeProto & 0x0FU) | ((Proto & 0x0FU) << 4));
}

// The part of the LAN record that identifies the LAN.
typedef struct _QN_CONF_LAN_COMMON {
    uint16_t Id;
    uint8_t VSwitchId;
    uint8_t MacFilterId;
    uint32_t VpnId;
    uint8_t Flags; // L2LanFlag bit 0, VirtualFlag bit 1, Persistent bit 2
    uint8_t Reserved[3];
    uint32_t Nexthop; // host byte order
    QN_IN6_ADDR Nexthop6;
} QN_CONF_LAN_COMMON;

#define QN_CONF_LAN_FLAG_L2LAN 0x01U
#define QN_CONF_LAN_FLAG_VIRTUAL 0x02U
#define QN_CONF_LAN_FLAG_PERSISTENT 0x04U

static_assert(sizeof(QN_CONF_LAN_COMMON) == 32, "QN_CONF_LAN_COMMON layout");
static_assert(offsetof(QN_CONF_LAN_COMMON, Flags) == 8, "QN_CONF_LAN_COMMON layout");
static_assert(offsetof(QN_CONF_LAN_COMMON, Nexthop) == 12, "QN_CONF_LAN_COMMON layout");
static_assert(offsetof(QN_CONF_LAN_COMMON, Nexthop6) == 16, "QN_CONF_LAN_COMMON layout");

// One object's traffic counters as the LAN and WAN records carry them: in counts what the
// interface received, out what it sent.
typedef struct _QN_STATS_NETIO {
    uint64_t PktsInCnt;
    uint64_t PktsOutCnt;
    uint64_t BytesInCnt;
    uint64_t BytesOutCnt;
} QN_STATS_NETIO;

static_assert(sizeof(QN_STATS_NETIO) == 32, "QN_STATS_NETIO layout");

// The LAN record (IMC module NETIO, operations 8 to 11).
typedef struct _QN_CONF_LAN {
    QN_CONF_LAN_COMMON CommConf;
    char PhyIfName[QN_CONF_IF_NAME_LEN];
    char IpsetTrustLocalSubnet[QN_CONF_IPSET_NAME_LEN];
    char IpsetUndLocalSubnet[QN_CONF_IPSET_NAME_LEN];
    char IpsetValidatedLocalSubnet[QN_CONF_IPSET_NAME_LEN];
    char IpsetDynRoute[QN_CONF_IPSET_NAME_LEN];
    char IpsetLanSuper[QN_CONF_IPSET_NAME_LEN];
    uint64_t Stats[4]; // a QN_STATS_NETIO: QN_ConfLanStats
} QN_CONF_LAN;

static_assert(sizeof(QN_CONF_LAN) == 400, "QN_CONF_LAN layout");
static_assert(offsetof(QN_CONF_LAN, PhyIfName) == 32, "QN_CONF_LAN layout");
static_assert(offsetof(QN_CONF_LAN, IpsetTrustLocalSubnet) == 48, "QN_CONF_LAN layout");
static_assert(offsetof(QN_CONF_LAN, IpsetLanSuper) == 304, "QN_CONF_LAN layout");
static_assert(offsetof(QN_CONF_LAN, Stats) == 368, "QN_CONF_LAN layout");

// WAN kinds (bits 0-3 of byte 8 of the WAN common part).
typedef enum _QN_WAN_TYPE {
    WAN_TYPE_NONE = 0,
    WAN_TYPE_ETH = 1,
    WAN_TYPE_MPLS = 2,
    WAN_TYPE_ADSL = 3,
    WAN_TYPE_LTE = 4,
    WAN_TYPE_MOBILE = 5,
    WAN_TYPE_DEDICATED_LINE = 6,
    WAN_TYPE_IPSEC = 7,
} QN_WAN_TYPE;

typedef struct _QN_CONF_WAN_COMMON {
    uint8_t WanId;
    uint8_t ShaperId;
    uint8_t MacFilterId;
    uint8_t Priority;
    uint32_t VpnId;
    uint8_t TypeBits; // Type bits 0-3, Orch 4, BindMac 5, SysRoute 6, MinUsage 7
    uint8_t Flags;    // Exclusive 0, Persistent 1, BackupFlag 2, MultiSubInterface 3
    uint16_t MtuReserveSpace;
    uint8_t MasterIpMask;
    uint8_t ProxyIpMask;
    uint8_t Reserved1[2];
    uint32_t MasterIp; // IPv4 addresses in host byte order
    uint32_t ProxyIp;
    uint32_t GwIp;
    uint32_t CtrlFlowGwIp;
    uint32_t BridgeIntfIp;
    uint32_t DnsIp[2];
    uint8_t MasterIp6Mask;
    uint8_t ProxyIp6Mask;
    uint8_t Reserved2[2];
    QN_IN6_ADDR MasterIp6;
    QN_IN6_ADDR ProxyIp6;
    QN_IN6_ADDR GwIp6;
    QN_IN6_ADDR CtrlFlowGwIp6;
    QN_IN6_ADDR BridgeIntfIp6;
    QN_IN6_ADDR DnsIp6[2];
    uint8_t ProxyMac[6];
    uint8_t GwMac[6];
    uint8_t Reserved3[4];
} QN_CONF_WAN_COMMON;

static_assert(sizeof(QN_CONF_WAN_COMMON) == 176, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, VpnId) == 4, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, TypeBits) == 8, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, MtuReserveSpace) == 10, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, MasterIp) == 16, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, DnsIp) == 36, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, MasterIp6Mask) == 44, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, MasterIp6) == 48, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, DnsIp6) == 128, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, ProxyMac) == 160, "QN_CONF_WAN_COMMON layout");
static_assert(offsetof(QN_CONF_WAN_COMMON, GwMac) == 166, "QN_CONF_WAN_COMMON layout");

#define QN_CONF_WAN_SHAPER_CONF_LEN 224
#define QN_CONF_WAN_STATS_LEN 320

// The WAN record (IMC module NETIO, operations 13, 14, 16 and 17).
typedef struct _QN_CONF_WAN {
    QN_CONF_WAN_COMMON CommConf;
    uint8_t ShaperConf[QN_CONF_WAN_SHAPER_CONF_LEN];
    char PhyIfName[QN_CONF_IF_NAME_LEN];
    uint64_t Stats[QN_CONF_WAN_STATS_LEN / 8];
} QN_CONF_WAN;

static_assert(sizeof(QN_CONF_WAN) == 736, "QN_CONF_WAN layout");
static_assert(offsetof(QN_CONF_WAN, ShaperConf) == 176, "QN_CONF_WAN layout");
static_assert(offsetof(QN_CONF_WAN, PhyIfName) == 400, "QN_CONF_WAN layout");
static_assert(offsetof(QN_CONF_WAN, Stats) == 416, "QN_CONF_WAN layout");

// The WAN record's counters: QN_STATS_NETIO blocks, the WAN's own, the leased line's, then one
// per priority (QN_ConfWanStats).
#define QN_CONF_WAN_STATS_OWN 0U
#define QN_CONF_WAN_STATS_LEASED 1U
#define QN_CONF_WAN_STATS_PRIORITY 2U
#define QN_CONF_WAN_PRIORITY_NUM 8U
static_assert((QN_CONF_WAN_STATS_PRIORITY + QN_CONF_WAN_PRIORITY_NUM) * sizeof(QN_STATS_NETIO) == QN_CONF_WAN_STATS_LEN,
              "QN_CONF_WAN statistics blocks");

static inline QN_STATS_NETIO QN_ConfWanStats(const QN_CONF_WAN *Wan, uint32_t Block)
{
    QN_STATS_NETIO s;
    memcpy(&s, reinterpret_cast<const uint8_t *>(Wan->Stats) + Block * sizeof(s), sizeof(s));
    return s;
}
static inline void QN_ConfWanSetStats(QN_CONF_WAN *Wan, uint32_t Block, const QN_STATS_NETIO *Stats)
{
    memcpy(reinterpret_cast<uint8_t *>(Wan->Stats) + Block * sizeof(*Stats), Stats, sizeof(*Stats));
}
static_assert(sizeof(QN_CONF_LAN::Stats) == sizeof(QN_STATS_NETIO), "QN_CONF_LAN statistics");
static inline QN_STATS_NETIO QN_ConfLanStats(const QN_CONF_LAN *Lan)
{
    QN_STATS_NETIO s;
    memcpy(&s, Lan->Stats, sizeof(s));
    return s;
}

static inline uint8_t QN_ConfWanGetType(const QN_CONF_WAN_COMMON *Wan)
{
    return Wan->TypeBits & 0x0FU;
}
static inline void QN_ConfWanSetType(QN_CONF_WAN_COMMON *Wan, uint8_t Type)
{
    Wan->TypeBits = static_cast<uint8_t>((Wan->TypeBits & 0xF0U) | (Type & 0x0FU));
}

// The interface address update (IMC module NETIO, operation 2): one address area read as 512
// IPv4 or 512 IPv6 addresses, one count for both lists, the interface name at the end.
typedef struct _QN_CONF_IF_IP {
    uint8_t Reserved1[4];
    uint16_t IpCnt;
    uint8_t Reserved2[2];
    union {
        uint32_t Ip[QN_CONF_IP_MULTI_MAX]; // host byte order
        QN_IN6_ADDR Ip6[QN_CONF_IP_MULTI_MAX];
    };
    uint8_t Mask[QN_CONF_IP_MULTI_MAX];
    uint8_t Reserved3[16];
    char IfName[QN_CONF_IF_NAME_LEN];
} QN_CONF_IF_IP;

static_assert(sizeof(QN_CONF_IF_IP) == 8744, "QN_CONF_IF_IP layout");
static_assert(offsetof(QN_CONF_IF_IP, IpCnt) == 4, "QN_CONF_IF_IP layout");
static_assert(offsetof(QN_CONF_IF_IP, Ip) == 8, "QN_CONF_IF_IP layout");
static_assert(offsetof(QN_CONF_IF_IP, Mask) == 8200, "QN_CONF_IF_IP layout");
static_assert(offsetof(QN_CONF_IF_IP, IfName) == 8728, "QN_CONF_IF_IP layout");
// The IPv4 prefix lengths lie right behind the IPv4 view of the address area.
#define QN_CONF_IF_IP_MASK4_OFFSET 2056U

// The IP filter list (IMC module NETIO, operations 23 and 24): IpCnt entries follow the head.
typedef struct _QN_CONF_IP_FILTER {
    uint32_t IpCnt;
    // IpCnt QN_CONF_IP_MASK entries of 20 bytes follow
} QN_CONF_IP_FILTER;

static_assert(sizeof(QN_CONF_IP_FILTER) == 4, "QN_CONF_IP_FILTER layout");

// IMC module NETIO, operation 29; the datapath does not read it.
typedef struct _QN_CONF_ENABLE_VPN {
    uint32_t Enable;
} QN_CONF_ENABLE_VPN;

#endif
