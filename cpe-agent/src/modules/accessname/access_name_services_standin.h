// Test hooks of the access-name stand-in: what QN_AgentAddAcsName was last given, and the result
// its next calls answer.
#ifndef QN_ACCESS_NAME_SERVICES_STANDIN_H
#define QN_ACCESS_NAME_SERVICES_STANDIN_H

#include <stdint.h>

#include <string>

// "<name> ip=<addr>/<mask> domain=<text>" of the last call, "" before any.
std::string QN_AcsNameStandinLast(void);
uint32_t QN_AcsNameStandinAddCount(void);
void QN_AcsNameStandinSetResult(int Result);

// The download list (stand-in): whether names are pending, and how often it was emptied.
void QN_AcsNameStandinSetPending(bool Pending);
uint32_t QN_AcsNameStandinClearCount(void);
// Calls of QN_SetMobileUIAccessUnit ("<name>" each) and the result its calls answer.
std::string QN_AcsNameStandinMobileUICalls(void);
void QN_AcsNameStandinSetMobileUIResult(int Result);
void QN_AcsNameStandinResetDownloads(void);

#endif
