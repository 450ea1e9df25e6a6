// Stand-in for what the agent's access-name module offers the platform layer: the
// orchestrator domains given on the command line. Replaced when that module lands.
#ifndef QN_ACCESS_NAME_SERVICES_H
#define QN_ACCESS_NAME_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_sqlite.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

#define QN_MOBILE_UI_DOMAINS_LEN 1024

// 0; -22 for none; -75 when longer than 1023 characters.
int QN_SetMobileUIDomains(const char *Domains);
void QN_GetMobileUIDomains(char *Out, size_t Size);

// The access-unit list and its result-report thread.
int QN_AccessListInit(void);
void QN_AccessListExit(void);

// The access-name record QN_AGENT_ACSNAME_CONF is the store's (librtc/rtc_sqlite.h).

// Re-creates the stored access names in the datapath; failures are only logged.
void QN_RecoverAcsNameConf(void);

// Creates the access name in the datapath (or empties an existing one) and adds its entries:
// 0 or a negative errno value.
int QN_AgentAddAcsName(const QN_AGENT_ACSNAME_CONF *Conf);

// TRUE when no access name on the download list still waits for its download.
BOOL QN_IsAcsNameReady(void);
// Empties the download list once the tunnel is enabled.
void QN_ClearAccessUnitListAfterVpnEnable(void);
// Builds the agent-owned access name AcsName from the desktop-UI domains given at start and adds
// it: 0 or a negative errno value (-2 when no domains were given).
int QN_SetMobileUIAccessUnit(const char *AcsName);

// Hands the core and the services their access-name hooks.
void QN_AccessNameServicesRegister(void);

#endif
