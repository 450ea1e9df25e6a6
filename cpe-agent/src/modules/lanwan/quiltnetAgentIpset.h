// The peer-site sets in the datapath: each peer site's LAN sets (members of its super set), the
// staging sets through which a complete subnet list replaces a LAN set's content in one step,
// the published-route set, and batches of add/del lines for the LAN sets and the VPN's
// longest-prefix policy set.
#ifndef QN_AGENT_IPSET_H
#define QN_AGENT_IPSET_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

struct _QN_PEER_SITE_FRAG_INFO;

// Size of a command batch and the room kept behind the last line: no line is longer.
#define QN_IPSET_MULTI_CMD_BUF_LEN 4096
#define QN_IPSET_MULTI_CMD_LINE_MAX 128

// Creates the LAN set (hash:net 8192; an existing one keeps its entries) and makes it a member
// of the peer site's super set, which must exist. 0 or a negative errno value.
int QN_PeerSiteLanIpsetCreate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, const char *LanIpset);
// A LAN set already in the super set is left alone (the strict test's result, 0 or more, is
// returned); otherwise it is added, "already exists" counting as success.
int QN_PeerSiteLanIpsetCheckAndJoinSuper(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, const char *LanIpset);
// Creates the port's staging set (hash:net 8192, in no super set) and writes its name into
// OrchIpset; an existing staging set is reused as it is.
int QN_PeerSiteOrchIpsetCreate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId,
                               char *OrchIpset, size_t OrchIpsetSize, BOOL IsStaticRt);
// Moves the staging set's content into the LAN set (the staging set ceases to exist) and sets
// the LAN set's version. A failed move changes nothing.
int QN_PeerSiteUpdateSubIpset(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, uint32_t LanPortId,
                              uint64_t IpsetVersion, BOOL IsStaticRt);
int QN_PublishRtIpsetAddIpset(uint32_t VpnId, const char *IpsetName);
// Not found (the set or the published-route set) counts as success.
int QN_PublishRtIpsetDelIpset(uint32_t VpnId, const char *IpsetName);

// Appends "add" (OpType 1) or "del" (anything else) of Prefix for IpsetName to the batch in
// Buf[0..*Len); once fewer than 128 bytes remain the batch is sent as one request and emptied,
// whatever the answer ("no such entry" and "already exists" count as success). -22 for an
// address type other than IPv4/IPv6, -75 when the line does not fit. Every result, success
// included, also goes to the LPM alarm.
int QN_IpsetMultiCmdJoinAndExec(const char *IpsetName, uint8_t OpType, const QN_CONF_IP_MASK *Prefix, size_t BufSize,
                                char *Buf, size_t *Len);
// The same for the VPN's longest-prefix policy set, the line carrying PolicyId.
int QN_LPMIpsetMultiCmdJoinAndExec(uint32_t VpnId, uint8_t OpType, const QN_CONF_IP_MASK *Prefix, uint32_t PolicyId,
                                   size_t BufSize, char *Buf, size_t *Len);
// Sends what is left in the batch and empties it. "No such entry" counts as success, and
// "already exists" too unless TolerateExist is FALSE. 0 for an empty batch.
int QN_IpsetMultiCmdFlush(size_t BufSize, char *Buf, size_t *Len, BOOL TolerateExist);

// Creates the peer site's super set "vpn<v>_super_<c>_<k>" (size 64; an existing one counts as
// made), writes its name into SuperIpset and stores its record (a failure there is only logged).
int QN_PeerSiteSuperIpsetCreate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId, char *SuperIpset,
                                size_t SuperIpsetSize);
// Destroys the peer site's super set "vpn<v>_super_<c>_<k>" with its member sets and drops its
// stored record (a failure there is only logged); a missing set counts as success.
int QN_PeerSiteSuperIpsetDestroy(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId);
// Removes every entry of the policy id from the VPN's longest-prefix policy set; a missing set
// counts as success. The result also goes to the LPM alarm.
int QN_LPMPolicyDelByPolicyId(uint32_t VpnId, uint32_t PolicyId);

// The stored copy of the peer-site sets (records, content rows, versions). Every write passes
// its result to the persistence alarm; 0 or a negative errno value.
int QN_AddDstIpsetPersistConf(uint32_t VpnId, const char *IpsetName);
int QN_DelDstIpsetPersistConf(const char *IpsetName);
int QN_AddDstSubIpsetPersistConf(const char *SubIpsetName, const char *SuperIpsetName, uint32_t PolicyId,
                                 uint32_t VpnId);
int QN_AddDstSubIpsetPersistConfForPeerSubnetUpdate(uint32_t VpnId, uint32_t CustomerId, uint32_t ClientId,
                                                    uint32_t PortId, uint32_t PolicyId, BOOL IsStaticRt);
int QN_SetDstIpsetPersistVersion(const char *IpsetName, uint64_t Version);
// The stored version (0 when none is stored); always 0.
int QN_GetDstIpsetPersistVersion(const char *IpsetName, uint64_t *Version);
int QN_DstSubIpsetPersistAddOneIp(const QN_CONF_IP_MASK *IpMask, const char *IpsetName);
int QN_DstSubIpsetPersistDelOneIp(const QN_CONF_IP_MASK *IpMask, const char *IpsetName);
int QN_DstSupIpsetPersistDelOneIpset(const char *SubIpset, size_t SubIpsetLen, const char *SuperIpset);
int QN_ResetIpsetPolicyIdPersistentConf(uint32_t PolicyId);
// The prefixes of a complete table as stored content rows of the set.
int QN_DstSubIpsetPersistAddIpFromFragInfo(const struct _QN_PEER_SITE_FRAG_INFO *FragInfo, const char *IpsetName);

// What the store hands back: the stored set records, and the rows of one set's content table.
typedef struct _QN_IpsetConfNode {
    QN_LIST_HEAD List;
    QN_IPSET_PERSIST_CONF Ipset;
} QN_IpsetConfNode;

typedef struct _QN_IPSET_CONTENT_NODE {
    QN_LIST_HEAD List;
    char Content[64];
} QN_IPSET_CONTENT_NODE;

// Puts the stored sets back into the datapath at start: super and sub sets, their members and
// entries, the longest-prefix entries of sub sets with a policy id, their versions, and the
// agent's peer-site entries with their LAN ports. 0 (also for an empty store) or the first
// failure.
int QN_AgentIpsetPersistentConfRecovery(void);
int _QN_CreateAllPersistentIpset(QN_PersistentConfList *List);
int _QN_SetAllPersistentIpsetContent(QN_PersistentConfList *List);
int _QN_SetPersistentSuperIpset(const char *SuperIpset);
int _QN_SetPersistentSubIpset(const char *SubIpset, uint32_t PolicyId, uint32_t VpnId);

#endif
