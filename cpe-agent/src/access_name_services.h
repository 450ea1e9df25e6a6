// Stand-in for what the agent's access-name module offers the platform layer: the
// orchestrator domains given on the command line. Replaced when that module lands.
#ifndef QN_ACCESS_NAME_SERVICES_H
#define QN_ACCESS_NAME_SERVICES_H

#include <stddef.h>

#define QN_MOBILE_UI_DOMAINS_LEN 1024

// 0; -22 for none; -75 when longer than 1023 characters.
int QN_SetMobileUIDomains(const char *Domains);
void QN_GetMobileUIDomains(char *Out, size_t Size);

// The access-unit list and its result-report thread.
int QN_AccessListInit(void);
void QN_AccessListExit(void);

#endif
