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

#endif
