// The datapath's VPN table: one entry per VPN that rule matching knows (VPN 0, the default
// underlay, always), with the per-VPN objects made for it (the longest-prefix policy set, the
// flow-audit set, the LAN online statistics, the access name of its LAN DNS list), read per
// packet under RCU; and IMC module 16, which creates and destroys VPNs.
#ifndef QN_DP_VPN_H
#define QN_DP_VPN_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

#define QN_DP_VPN_HASH_BITS 10
#define QN_DP_VPN_TABLE_SIZE (1U << QN_DP_VPN_HASH_BITS)

// Entry flags.
#define QN_DP_VPN_F_LPM_POLICY 0x01U
#define QN_DP_VPN_F_FLOW_AUDIT 0x02U
#define QN_DP_VPN_F_BLOCK_LIST 0x04U
#define QN_DP_VPN_F_LAN_ONLINE 0x08U
#define QN_DP_VPN_F_LAN_DNS_ACS 0x10U

typedef struct _QN_LAN_ONLINE_STATS {
    uint32_t Words[4];
} QN_LAN_ONLINE_STATS;

int QN_DpVpnInit(void);
void QN_DpVpnExit(void);
int QN_DpVpnImcConfInit(void);
void QN_DpVpnImcConfExit(void);
int _QN_DpVpnImcConfFunc(QN_FLEXIBLE_MSG *Msg);

int QN_DpVpnEntryAdd(uint8_t Type, uint32_t VpnId, uint32_t NoNamespace);
int QN_DpVpnEntryDel(uint8_t Type, uint32_t VpnId);
int QN_DpVpnEntryAddLanDnsAcs(uint32_t VpnId);
int QN_DpVpnEntryDelLanDnsAcs(uint32_t VpnId);
int QN_DpVpnEntryTest(uint32_t VpnId);
int QN_DpVpnConfig(const QN_CONF_VPN *VpnConf, uint32_t OpType);

// Per-packet queries (RCU read sections inside; the _RCU one expects the caller's).
uint32_t QN_DpVpnGetIfUseNamespace(uint32_t VpnId);
int QN_DpVpnGetLpmPolicyIpset(uint32_t VpnId, uint32_t *SetId);
int QN_DpVpnGetFlowAuditIpset(uint32_t VpnId, uint32_t *SetId);
int QN_DpVpnGetBlockListIpset(uint32_t VpnId, uint32_t *SetId);
int QN_DpVpnGetLanDnsAcsId(uint32_t VpnId, uint32_t *AcsId);
int QN_DpVpnGetLanOnlineStats_RCU(uint32_t VpnId, QN_LAN_ONLINE_STATS **Stats);
void *QN_DpVpnGetNet(uint32_t VpnId);
uint32_t QN_DpVpnGetLanOnlineIpNum(uint32_t VpnId);
uint32_t QN_DpVpnGetCurrentLanOnlineIpNum(uint32_t VpnId);
uint32_t QN_DpVpnGetAllLanOnlineIpNum(void);
void QN_DpVpnFlushAllLanOnlineStats(void);

// Text forms: a configuration line ("create overlay 5 1"), and the table.
int QN_DpVpnCmdParse(const char *Text, QN_CONF_VPN *VpnConf, uint32_t *OpType);
uint32_t QN_DpVpnTableInfoPrintf(char *Buf, uint32_t Size);
uint32_t QN_DpVpnEntryPrintf(char *Buf, uint32_t Size, uint32_t BucketIdx);
int QN_DpVpnEntryNext(uint32_t *BucketIdx);
void QN_DpVpnTableAccessLock(void);
void QN_DpVpnTableAccessUnlock(void);
char *QN_DpVpnBufVmemAlloc(uint32_t Size);
void QN_DpVpnBufVmemFree(char *Buf);

#endif
