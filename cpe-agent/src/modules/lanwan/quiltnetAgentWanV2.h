// The controller's WAN tasks: every item of a task converted and handed to the datapath in list
// order; the first failure ends the task, the items before it stay applied.
#ifndef QN_AGENT_WAN_V2_H
#define QN_AGENT_WAN_V2_H

#include <stddef.h>
#include <stdint.h>

#include "quiltnetMsg.pb-c.h"

// Methods 1 (add) and 2 (edit) add every item, 3 deletes them; any other method, and a task
// without items, gives -22. 0 or the first failing item's negative errno value.
int32_t QN_ConfigWanV2(uint32_t Method, WanItem **Wans, size_t WanNum);
// A null item of an add list is skipped without changing the result.
int _QN_WanV2WansConfigAdd(WanItem **Wans, size_t WanNum);
int _QN_WanV2WansConfigDel(WanItem **Wans, size_t WanNum);
int _QN_WanV2OneWanConfigAdd(const WanItem *Wan);
// Only the WAN id is sent: the datapath finds the WAN by it.
int _QN_WanV2OneWanConfigDel(const WanItem *Wan);

#endif
