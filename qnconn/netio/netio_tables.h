// The NetIo tables (interfaces, LANs, WANs) with their default configuration, the virtual
// address, the NETIO handlers and text converters, the capture and the IP filter.
//
// The interface table is guarded by one spin lock that readers and writers take; the LAN and
// WAN tables are read lock-free under RCU (every reading thread registers with liburcu) and
// changed by replacing whole entries, freed after a grace period. No pointer to an entry leaves
// this code: queries copy what they return.
#ifndef QN_NETIO_TABLES_H
#define QN_NETIO_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/qn_netio_query.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_NETIO_TBL_SIZE 128 // slot 0 unused: ids 1 to 127

// The printf-like sink of the text dumps (the dispatch reply printer or a test's).
typedef int (*QN_NETIO_PRINT_FUNC)(void *Ctx, const char *Format, ...);

// ---- interface table ----

typedef struct _QN_IF_ATTR {
    uint32_t Ipv6Support;
    uint8_t WanId;
    uint16_t LanId;
    uint16_t IfId;
} QN_IF_ATTR;

int QN_IfTblInit(void);
void QN_IfTblRelease(void);
int QN_IfConf(const QN_CONF_IF *Conf);
int QN_IfIpConf(const QN_CONF_IF_IP *Rec);
int QN_IfDel(const QN_CONF_IF *Conf);
int QN_IfSetLan(uint16_t IfId, uint16_t LanId, uint8_t L2Flag);
int QN_IfUnsetLan(uint16_t IfId);
int QN_IfSetWan(uint16_t IfId, uint8_t WanId);
int QN_IfUnsetWan(uint16_t IfId);
int QN_IfSetLocalIpByIfId(uint16_t IfId, int IpVersion, const void *Ip, uint8_t PrefixLen);
int QN_IfSetLocalMaskByIfId(uint16_t IfId, int IpVersion, uint8_t PrefixLen);
int QN_NetIoSetIfMtu(uint32_t IfId, uint16_t Mtu, int IpVersion);
int QN_NetIoSetMobileIfMtu(uint16_t Mtu, int IpVersion);
int QN_IfGetIfIdByName(const char *Name);
int QN_IfGetIfIdFromOffset(uint16_t From);
int QN_IfGetName(uint16_t IfId, char *Buf, size_t Size);
int QN_IfGetTypeByIfId(uint16_t IfId);
int QN_IfGetPhyIfState(uint16_t IfId);
int QN_IfGetAttrByIfId(uint16_t IfId, QN_IF_ATTR *Attr);
// Out: 4 bytes (IpVersion 0, network order) or 16 bytes.
int QN_IfGetLocalIpByIfId(uint16_t IfId, int IpVersion, void *Out);
int QN_IfGetSnatIpByIfId(uint16_t IfId, int IpVersion, void *Out);
int QN_IfGetLocalBroadcastIpByIfId(uint16_t IfId, uint32_t *Out);
uint32_t QN_Ipv4Broadcast(uint32_t Addr, uint8_t PrefixLen);
int QN_NetIoGetIfMtu(uint32_t VpnId, uint32_t Id, uint8_t OutType, uint16_t *Mtu, int IpVersion);
uint16_t QN_IfGetLanSmallMtu(int IpVersion);
int QN_IfIsLocalIp(const QN_IP_TYPE_ADDR *Addr);
int QN_IfGetAttrbyVpnIdAndAddr(const QN_IP_TYPE_ADDR *Addr, uint32_t VpnId, QN_IF_ATTR *Attr);
int QN_IfGetAttrByTunFd(int Fd, QN_IF_ATTR *Attr);
int QN_IfGetTunFd(uint32_t VpnId, uint16_t Id, uint8_t OutType);
int QN_IfGetIfConfByName(const char *Name, QN_CONF_IF *Out);
int QN_IfGetIfConfAll(QN_FLEXIBLE_MSG *Reply);
int32_t QN_IfVpnIdGetByIfId(uint16_t IfId);
int QN_IfPhyVpnIdCheck(uint32_t IfId, uint32_t VpnId);
int QN_IfIsIpv6Valid(uint32_t VpnId, uint32_t Id, uint8_t OutType);
int QN_IfGetIfConfAllByVpnId(uint32_t VpnId, QN_FLEXIBLE_MSG *Reply);
int QN_IfGetPermanentMac(const char *Name, uint8_t *Mac, uint32_t Len);
int QN_IfTblAddCmd(const char *Text, uint32_t Len);
int QN_IfTblDelCmd(const char *Text, uint32_t Len);
int QN_IfTblGetEntryCmd(uint16_t IfId, QN_NETIO_PRINT_FUNC Print, void *Ctx);

// ---- LAN table ----

int QN_LanTblInit(void);
void QN_LanTblRelease(void);
int QN_LanAdd(const QN_CONF_LAN *Conf, QN_CONF_ACK *Ack);
void QN_LanDel(uint16_t LanId, QN_CONF_ACK *Ack);
int QN_NetIoLanTblRevalidate(void);
void QN_LanTrustIpQuerySet(int On);
uint32_t QN_LanTrustIpQueryIsEnabled(void);
int QN_LanIsExist(uint16_t LanId);
void QN_LanIncInStats(uint16_t LanId, uint64_t Bytes);
void QN_LanIncOutStats(uint16_t LanId, uint64_t Bytes);
int QN_LanGetPhyIfId(uint16_t LanId);
int QN_LanGetSnat(uint16_t LanId, int IpVersion, void *Out);
int QN_LanGetSnatByVpnId(uint32_t VpnId, int IpVersion, void *Out);
int QN_LanIpQuery(uint16_t LanId, int IpVersion, const void *Addr);
int QN_LanIpQueryGetLanId(int IpVersion, const void *Addr, uint16_t *LanId);
int QN_LanIpQueryExist(int IpVersion, const void *Addr);
int QN_LanTrustIpQuery(uint16_t LanId, int IpVersion, const void *Addr);
int QN_LanGetRuleOffloadById(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Out);
int QN_LanTblGetIdFromOffset(uint16_t From);
int QN_LanIsVirtual(uint16_t LanId);
int QN_LanIsInVirtualSwitch(uint16_t LanId);
int QN_LanVpnIdCheck(uint32_t LanId, uint32_t VpnId);
int QN_LanGetLocalIp(uint8_t LanId, int IpVersion, void *Out);
int QN_LanGetStats(uint16_t LanId, QN_STATS_NETIO *Out);
int QN_LanGetStatsPerCpu(uint16_t LanId, QN_STATS_NETIO *Out);
uint32_t QN_LanTblMaxEntries(void);
int QN_LanGetLanConfById(uint16_t LanId, QN_CONF_LAN *Out);
int QN_LanGetLanConfByName(const char *IfName, QN_CONF_LAN *Out);
int QN_LanGetLanConfAll(QN_FLEXIBLE_MSG *Reply);
int QN_LanTblAddCmd(const char *Text, uint32_t Len);
int QN_LanTblDelCmd(const char *Text, uint32_t Len);
int QN_LanTblGetEntryCmd(uint16_t LanId, QN_NETIO_PRINT_FUNC Print, void *Ctx);

// ---- WAN table ----

int QN_WanTblInit(void);
void QN_WanTblRelease(void);
int QN_WanAdd(const QN_CONF_WAN *Conf, QN_CONF_ACK *Ack);
void QN_WanDel(uint8_t WanId, QN_CONF_ACK *Ack);
int QN_WanIpConf(const QN_CONF_WAN_IP *Rec);
int QN_NetIoWanTblRevalidate(void);
int QN_WanIsExist(uint8_t WanId);
int QN_WanGetTypeById(uint8_t WanId);
int QN_WanGetType(const char *Name, uint32_t *Type);
int QN_WanGetPhyIfId(uint8_t WanId, uint32_t VpnId);
int QN_WanIsSupportRawMode(uint8_t WanId);
int QN_WanIsBridge(uint8_t WanId, uint32_t VpnId);
int QN_WanIsSupportMultiSubIf(uint32_t WanId);
int QN_IsShaperInUseByWan(uint8_t ShaperId);
int QN_WanGetGw(uint32_t VpnId, uint8_t WanId, int IsIpv6, void *Out);
int QN_WanGetCtrlFlowGw(uint32_t VpnId, uint8_t WanId, int IsIpv6, void *Out);
int QN_WanGetLocalIp(uint32_t VpnId, uint8_t WanId, int IpType, void *Out);
int QN_WanGetSnat(uint32_t VpnId, uint8_t WanId, int IpType, void *Out);
int QN_WanGetLocalBroadcastIp(uint8_t WanId, uint32_t *Out);
int QN_WanSetLocalIp(uint8_t WanId, int IpVersion, const void *Ip, uint8_t PrefixLen);
int QN_WanSetLocalMask(uint8_t WanId, int IpVersion, uint8_t PrefixLen);
int QN_WanGetMtuReserve(uint8_t WanId, uint16_t *Out);
void QN_WanGetDns(uint8_t WanId, int IsIpv6, void *Out1, void *Out2);
int QN_WanVpnIdCheck(uint8_t WanId, uint32_t VpnId);
int QN_WanGetRuleOffloadById(uint8_t WanId, QN_RULE_OFFLOAD_INFO *Out);
uint16_t QN_WanLanGetSmallestMtu(uint32_t VpnId, uint8_t WanId);
int QN_WanTblGetIdFromOffset(uint8_t From);
// List[0] counts, List[1..] the ids; the caller zeroes List[0] and gives room for 127 ids.
void QN_WanGetWanIdsAll(uint16_t *List);
int QN_WanGetWanConfById(uint8_t WanId, QN_CONF_WAN *Out);
int QN_WanGetWanConfByName(const char *IfName, QN_CONF_WAN *Out);
int QN_WanGetWanConfAll(QN_FLEXIBLE_MSG *Reply);
void QN_WanShapingBypassPacketToken(uint8_t WanId, uint8_t Priority, uint8_t Direction, uint32_t Tokens);
int QN_WanTblAddCmd(const char *Text, uint32_t Len);
int QN_WanTblDelCmd(const char *Text, uint32_t Len);
int QN_WanTblGetEntryCmd(uint8_t WanId, QN_NETIO_PRINT_FUNC Print, void *Ctx);
int QN_WanStatsGetAndPrintf(uint8_t WanId, QN_NETIO_PRINT_FUNC Print, void *Ctx);

// ---- default configuration ----

// Shaper 0, the interface "mobile", LAN 1 and WAN 1. 0 or the first failure.
int QN_NetIoDefaultConfAdd(void);
void QN_NetIoDefaultConfDel(void);

// ---- virtual address ----

int QN_NetIoVirtualIpInit(void);
void QN_NetIoVirtualIpExit(void);
int QN_NetIoVirtualIpSet(uint32_t Vip);
int QN_NetIoVirtualIpSetV6(const QN_IN6_ADDR *Vip6);
uint32_t QN_NetIoVirtualIpGet(void);
QN_IN6_ADDR QN_NetIoVirtualIp6Get(void);
uint32_t QN_NetIoLocalIpGet(uint8_t WanId);
int QN_LinuxLocalIpUpdateDpDnatRule(uint8_t WanId);
int QN_NetIoVirtualIpUpdateQNConnSnatRule(uint32_t Vip);
int QN_NetIoVirtualIpUpdateQNConnDnatRule(uint32_t Vip, uint32_t LocalIp);
int QN_NetIoVirtualIpUpdateQNConnSnatRule6(void);
int QN_NetIoVirtualIpUpdateQNConnDnatRule6(const QN_IN6_ADDR *Vip6, const QN_IN6_ADDR *LocalIp6);

// ---- NETIO handlers ----

int QN_NetIoConfigInit(void);
void QN_NetIoConfigExit(void);
QN_ERR_T _QN_NetIoImcConfigFunc(QN_FLEXIBLE_MSG *Msg);
QN_DISPATCH_DESC *_QN_NetIoConfigFunc(QN_DISPATCH_DESC *Desc);
extern uint32_t g_NetIoEnableVpnFlag;

// ---- capture ----

int QN_NetIoPcapDirInit(void);
void QN_NetIoPcapDirRelease(void);
// -22 for a missing text, a length of 0 or above 512; else 0.
int QN_NetIoPcapDirRootSet(const char *Root, uint32_t Length);
int QN_NetIoPcapDirRootGet(char *Buf, uint32_t Size);
int QN_NetIoPcapMkdir(const char *Dir);
int QN_NetIoPcapFileOpen(const char *Path, int *Fd);
int QN_NetIoPcapFileClose(int Fd);
int QN_PcapModInit(void);
int QN_PcapModRelease(void);
int QN_PcapStart(uint8_t Type);
void QN_PcapStop(uint8_t Type);
int QN_IsDpPcapEnable(void);
int QN_IsMalformedPcapEnable(void);
int QN_PcapSetMaxCapLen(uint32_t Value);
int QN_PcapSetMaxFileNum(uint32_t Value);
int QN_PcapSetMaxFileSize(uint32_t MiB);
uint32_t QN_PcapGetMaxCapLen(void);
uint32_t QN_PcapGetMaxFileNum(void);
uint32_t QN_PcapGetMaxFileSize(void);
void QN_PcapPktTimerFn(void);
// Records a packet in the LAN (side 0) or WAN (side 1) capture, direction 0 received, 1 sent.
void QN_PcapLogDpPacket(const QN_OPAQUE_PACKET *Pkt, uint32_t Side, uint32_t Direction);
// The stream query of the stream operations a host registers with the link table: for a stream
// id, four values the capture's info record lists (A, B, C2, D) and one it does not (E);
// negative when the stream does not exist. Null: none registered (the info record says so).
typedef int (*QN_PCAP_STREAM_QUERY_FUNC)(uint8_t StreamId, uint32_t *A, uint16_t *B, uint32_t *C2, uint16_t *D,
                                         uint8_t *E);
void QN_PcapStreamQuerySet(QN_PCAP_STREAM_QUERY_FUNC Func);
void QN_PcapLogMalformPacket(uint8_t Code, const QN_OPAQUE_PACKET *Pkt);

// ---- IP filter ----

typedef struct _QN_IP_FILTER_FUNCS {
    int (*ExternalConfig)(int Type, const QN_CONF_IP_FILTER *List);
    int (*InternalConfig)(int Op, const QN_INET_ADDR *Addr, uint16_t IsIpv6);
    int (*Get)(int Type, char *Buf, uint32_t Size);
} QN_IP_FILTER_FUNCS;

int QN_NetIoIpFilterInit(void);
int QN_NetIoIpFilterRelease(void);
void QN_NetIoIpFilterFuncsSet(const QN_IP_FILTER_FUNCS *Funcs);
// List: the record with its IpCnt entries behind it.
int QN_NetIoIpFilterConfig(int Type, const QN_CONF_IP_FILTER *List);
int QN_NetIoIpFilterLinkPeerIpAdd(const QN_INET_ADDR *Addr, uint16_t IsIpv6);
int QN_NetIoIpFilterLinkPeerIpDel(const QN_INET_ADDR *Addr, uint16_t IsIpv6);
int QN_NetIoIpFilterGet(int Type, char *Buf, uint32_t Size);
int QN_PlatformIpFilterInit(void);
int QN_PlatformIpFilterRelease(void);

#endif
