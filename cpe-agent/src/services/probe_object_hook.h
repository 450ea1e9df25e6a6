// The hand-over of the controller's probe objects with module id 1 to 3 from the probe client to
// the probe-object manager, which sits above the modules: the agent's wiring registers the
// manager's add and delete here.
#ifndef QN_PROBE_OBJECT_HOOK_H
#define QN_PROBE_OBJECT_HOOK_H

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

typedef QN_ERR_T (*QN_PRBC_MNGR_OBJECT_FN)(const ProbeObject *ProbeObjectItem);

// Null handlers unregister.
void QN_PrbCMngrSetObjectHandlers(QN_PRBC_MNGR_OBJECT_FN Add, QN_PRBC_MNGR_OBJECT_FN Del);
// The manager's result, or -38 while no manager is registered.
QN_ERR_T QN_PrbCMngrHandOverAdd(const ProbeObject *ProbeObjectItem);
QN_ERR_T QN_PrbCMngrHandOverDel(const ProbeObject *ProbeObjectItem);

#endif
