// The access-name record (QN_AGENT_ACSNAME_CONF, librtc/rtc_sqlite.h) filled from the
// controller's access unit, and the release of records and of their JSON texts. Results are 0
// or a negative errno value; on failure the record holds no entry arrays, so releasing it is
// always safe.
#ifndef QN_AGENT_PB_TO_CONF_ACS_NAME_H
#define QN_AGENT_PB_TO_CONF_ACS_NAME_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_sqlite.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// The datapath name of controller unit N.
#define QN_AGENT_ACSNAME_FMT "aces%u"

int QN_AgentAcsNamePbToConf(const AccessUnitItem *AcsNamePb, QN_AGENT_ACSNAME_CONF *AcsNameConf);
int QNCtrl_AcsProbePbToConf(const ProbeItem *ProbePb, QN_CONF_ACS_PROBE *ProbeConf);
int QN_AgentAcsNamePbToConfIpList(IpType **Iplist, size_t IplistNum, uint32_t OrchIpSetId, uint32_t OrchAppId,
                                  QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t IpEntriesNum);
int QN_AgentAcsNamePbToConfIpListV6(Ipv6Type **Iplist, size_t IplistNum, uint32_t OrchIpSetId, uint32_t OrchAppId,
                                    QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t IpEntriesNum);
int QN_AgentAcsNamePbToConfIpSetItem(IpSetItem **IpSetItems, size_t IpSetItemNum, QN_AGENT_ACSNAME_CONF *AcsNameConf,
                                     uint32_t IpEntriesNum);
int QN_AgentAcsNamePbToConfDomainList(char **DomainList, size_t DomainListNum, uint32_t OrchDomainSetId,
                                      uint32_t OrchAppId, QN_AGENT_ACSNAME_CONF *AcsNameConf,
                                      uint32_t DomainEntriesNum);
int QN_AgentAcsNamePbToConfDomainSetItem(DomainSetItem **DomainSetItems, size_t DomainSetItemNum,
                                         QN_AGENT_ACSNAME_CONF *AcsNameConf, uint32_t DomainEntriesNum);

// Frees both entry arrays and zeroes the record, which may be used again.
void QN_ReleaseAcsNameConf(QN_AGENT_ACSNAME_CONF *AcsNameConf);
// Frees a text made by QN_AgentAcsNameConfToJsonStr; nullptr is accepted.
void QN_ReleaseAcsNameStr(char *AcsNameStr);

#endif
