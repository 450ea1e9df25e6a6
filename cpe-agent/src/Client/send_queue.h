// The send queue between the senders and the "CommClientSend" thread: copies of finished
// frames, oldest first, aged out after 120 s.
#ifndef QN_SEND_QUEUE_H
#define QN_SEND_QUEUE_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

typedef struct _QN_CLIENT_MSG_NODE {
    QN_LIST_HEAD List;
    uint64_t Timestamp;
    uint32_t Len;
    alignas(8) uint8_t Data[];
} QN_CLIENT_MSG_NODE;

void QN_InitMsgQueue(void);
// Copies the frame and frees the message: 0; -22 or -12 (the message stays the caller's).
int QN_InsertMsgQueue(QN_MSG *PMsg);
// The oldest node, unlinked and the caller's, or NULL.
QN_CLIENT_MSG_NODE *QN_FetchMsgQueue(void);
// The same, waiting at most TimeoutMs for an insert (or QN_WakeMsgQueue) when the queue is
// empty: the sender sleeps without delaying the next frame.
QN_CLIENT_MSG_NODE *QN_FetchMsgQueueWait(uint32_t TimeoutMs);
// Ends every wait of QN_FetchMsgQueueWait now (the sender is asked to stop).
void QN_WakeMsgQueue(void);
// Removes the first queued message of that transaction id (0: any) and Type.
void QN_DeleteMatchMsgNode(uint32_t TransactionId, uint16_t Type);
// Drops every message queued more than Secs seconds ago, or time-stamped in the future.
void QN_CleanTimeoutMsg(uint32_t Secs);
void QN_CleanTimeoutMsgAt(uint32_t Secs, uint64_t NowMs);
BOOL QN_IsMsgExistInQueueByType(uint16_t MsgType);
size_t QN_MsgQueueSize(void);
void QN_FlushMsgQueue(void);
void QN_ReleaseMsgQueue(void);

#endif
