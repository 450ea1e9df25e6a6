// The access names as the datapath uses them: their start and stop, their version line, and the
// check of a DNS message the key parser makes. Until the module is built, acs_name_standin.cpp
// serves these.
#ifndef QN_ACS_NAME_H
#define QN_ACS_NAME_H

#include <stdint.h>

int QN_AcsNameInit(void);
void QN_AcsNameExit(void);
int QN_AcsNameVersion(char *Buf, uint32_t Size);
// 0 for a DNS message the access names can read (header and Len bytes), else a negative code.
int QN_AcsNameCheckDnsPacketValid(const uint8_t *Msg, uint32_t Len);

#endif
