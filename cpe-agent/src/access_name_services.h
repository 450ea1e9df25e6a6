// Stand-in for what the agent's access-name module offers the platform layer: the
// orchestrator domains given on the command line. Replaced when that module lands.
#ifndef QN_ACCESS_NAME_SERVICES_H
#define QN_ACCESS_NAME_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

#define QN_MOBILE_UI_DOMAINS_LEN 1024

// 0; -22 for none; -75 when longer than 1023 characters.
int QN_SetMobileUIDomains(const char *Domains);
void QN_GetMobileUIDomains(char *Out, size_t Size);

// The access-unit list and its result-report thread.
int QN_AccessListInit(void);
void QN_AccessListExit(void);

#define QN_ACSNAME_LEN 64
#define QN_ACSNAME_DOMAIN_LEN 256

typedef struct _QN_AGENT_ACSNAME_IP_ENTRY {
    QN_CONF_IP_MASK IpWithMask;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
} QN_AGENT_ACSNAME_IP_ENTRY;

typedef struct _QN_AGENT_ACSNAME_DOMAIN_ENTRY {
    char Domain[QN_ACSNAME_DOMAIN_LEN];
    uint32_t OrchDomainSetId;
    uint32_t OrchAppId;
} QN_AGENT_ACSNAME_DOMAIN_ENTRY;

// One access name: its address and domain entries belong to the record's consumer.
typedef struct _QN_AGENT_ACSNAME_CONF {
    char AcsName[QN_ACSNAME_LEN];
    uint64_t Version;
    BOOL PersistentFlag;
    uint32_t IpNum;
    uint32_t DomainNum;
    QN_AGENT_ACSNAME_IP_ENTRY *IpEntries;
    QN_AGENT_ACSNAME_DOMAIN_ENTRY *DomainEntries;
} QN_AGENT_ACSNAME_CONF;

// Creates the access name in the datapath (or empties an existing one) and adds its entries:
// 0 or a negative errno value.
int QN_AgentAddAcsName(const QN_AGENT_ACSNAME_CONF *Conf);

#endif
