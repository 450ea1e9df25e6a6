// Stand-in until the policy states land: the notice is accepted and nothing is recorded.
#include "cpe-agent/src/core/notify_handlers.h"

void QN_PolicyStateNotifyRecord(const void *) {}
