// The single exit of controller messages: the send gate of the connection state, the envelope
// and frame header, the trace, and a copy into the send queue.
#ifndef QN_MSG_SEND_H
#define QN_MSG_SEND_H

#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"

uint32_t _QN_AgentGetTransactionId(void);
BOOL _QN_SendMsgStatusCheck(uint16_t Type);
// 0: queued and freed. -22 (gate, an envelope too long for its frame, queue), -75 (error text),
// -12: the message stays the caller's.
int QN_SendMsg(QN_MSG *PMsg, BaseType *Base, uint16_t Type, int32_t Errorcode, const char *ErrorMsg);
// For tests: the next id the counter hands out.
void _QN_AgentSetTransactionId(uint32_t Next);

#endif
