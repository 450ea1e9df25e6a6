// The access names as the datapath uses them: their start and stop and their version line. Until
// the module is built, acs_name_standin.cpp serves these.
#ifndef QN_ACS_NAME_H
#define QN_ACS_NAME_H

#include <stdint.h>

int QN_AcsNameInit(void);
void QN_AcsNameExit(void);
int QN_AcsNameVersion(char *Buf, uint32_t Size);

#endif
