// Stand-in for the probe task engine's manager until that engine lands: it checks the object as
// the manager does, keeps the keys of the objects it holds and records every call, so that the
// probe client's hand-over of objects with module id 1 to 3 can be seen.
#ifndef QN_PROBE_MANAGER_STANDIN_H
#define QN_PROBE_MANAGER_STANDIN_H

#include <string>
#include <vector>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

// 0 when added, also when the key is held already (nothing changes); -500 without modId or
// with a missing or empty probeTaskId, -504 for a modId outside 1 to 3, -503 for a key of 64
// characters or more.
QN_ERR_T QN_PrbCMngrAddProbeObject(const ProbeObject *ProbeObjectItem);
// Removes the object of that key: 0, also when there is none; -500 and -504 as for the add.
QN_ERR_T QN_PrbCMngrDelProbeObject(const ProbeObject *ProbeObjectItem);

struct QnPrbCMngrCall {
    bool Add;
    std::string Key;
    uint32_t ModId;
    QN_ERR_T Result;
};
// What the stand-in was asked so far, oldest first, and the keys it holds; Reset forgets both.
std::vector<QnPrbCMngrCall> QnPrbCMngrStandinCalls(void);
std::vector<std::string> QnPrbCMngrStandinKeys(void);
void QnPrbCMngrStandinReset(void);

#endif
