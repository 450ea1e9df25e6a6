// Stand-in for the agent's IMC configuration client, for callers that open and close it
// around their pushes. The functions are weak: the real client's definitions take over as soon
// as it is linked in.
#ifndef QN_IMC_CLIENT_STANDIN_H
#define QN_IMC_CLIENT_STANDIN_H

#include <stdint.h>

int QN_ImcConfClientInit(void);
void QN_ImcConfClientRelease(void);

// Opens minus closes so far, and the result the next open gives.
int32_t QN_ImcStandinOpenCount(void);
void QN_ImcStandinSetInitResult(int Result);

#endif
