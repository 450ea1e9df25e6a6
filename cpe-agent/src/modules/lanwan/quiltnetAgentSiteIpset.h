// Site ipsets: the names of the sets that mirror the controller's site ipsets and of the
// per-policy super sets that gather them, and the queries of the datapath's set engine that the
// site and peer-site code ask (version, strict membership, entry count).
#ifndef QN_AGENT_SITE_IPSET_H
#define QN_AGENT_SITE_IPSET_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

typedef enum {
    QN_SITE_IPSET_DIRECTION_SRC = 0,
    QN_SITE_IPSET_DIRECTION_DST = 1,
    QN_SITE_IPSET_DIRECTION_UNUSED_MAX = 2,
} QN_SITE_IPSET_DIRECTION;

// "siteIpset_<id>": -75 when it does not fit the buffer.
QN_ERR_T QN_SiteIpsetNameGet(const char *IpSetUuid, char *SiteIpsetName, size_t SiteIpsetNameSize);
// "vpn<v>_<src|dst>_super_siteIpset_<policy>": -22 for another direction, -75 when it does not fit.
QN_ERR_T QN_SuperSiteIpsetNameGet(uint32_t VpnId, QN_SITE_IPSET_DIRECTION FlowDirection, uint32_t PolicyId,
                                  char *SuperSiteIpset, size_t SuperSiteIpsetSize);

// The queries refuse a name of 64 characters or more with -75 before anything is sent.
// -2 when the datapath has no such set.
QN_ERR_T QN_AgentGetIpsetVersionByName(const char *IpsetName, uint64_t *Version);
// 0 when the set holds exactly this network, -2 when it does not.
QN_ERR_T QN_AgentIpsetTestStrictEntry(const char *IpsetName, const QN_CONF_IP_MASK *TargetIpMask);
QN_ERR_T QN_AgentGetIpsetNumberByName(const char *IpsetName, uint32_t *IpNumber);

// One member name of a super set, on the caller's list.
typedef struct _QN_SubIpsetNameEntry {
    char Name[64];
    QN_LIST_HEAD List;
} QN_SubIpsetNameEntry;

// The member names of a super set onto the empty list Head (last member first); on failure
// the list is left empty.
QN_ERR_T QN_AgentGetSubnetIpsetBySuperIpset(const char *IpsetName, QN_LIST_HEAD *Head);
void QN_AgentSubIpsetNameEntryListRelease(QN_LIST_HEAD *Head);
// The reply handler of the member-name query: Args is the list head.
QN_ERR_T _QN_AgentGetIpsetNameBySuperIpset(const void *Reply, size_t ReplyBytes, void *Args);

// One SiteIpsetRequest_C2O (475) naming the given site ipset ids; ids longer than 32 characters
// give -75. 0 or a negative errno value.
QN_ERR_T QN_AgentSendSiteIpsetRequest(const char *const *IpsetsUuid, size_t IpsetsUuidNum);
// Makes the policy's super set hold exactly the site sets of the ids: missing ones are created
// and joined (their content asked for in one request), members no id names are removed.
QN_ERR_T QN_AgentFlushSiteIpsetAmongSuperAndRequest(const char *const *IpsetsUuid, size_t IpsetsUuidNum,
                                                    const char *SuperIpset);
// Applies one SiteIpset task (category 98): fills the site set and records the task's version.
// A site set name that leaves no room for its rebuild name ("<name>_tmp") is refused with -75
// before any set is touched.
int32_t QN_ConfigSiteIpSet(SiteIpset *Item);

#endif
