// The send queue between the senders and the "CommClientSend" thread.
#ifndef QN_SEND_QUEUE_H
#define QN_SEND_QUEUE_H

#include <stdint.h>

#include "tessel/include/qn_types.h"

// Removes the first queued message of that transaction id (0: any) and Type.
void QN_DeleteMatchMsgNode(uint32_t TransactionId, uint16_t Type);
// Drops every message queued more than Secs seconds ago, or time-stamped in the future.
void QN_CleanTimeoutMsg(uint32_t Secs);

#endif
