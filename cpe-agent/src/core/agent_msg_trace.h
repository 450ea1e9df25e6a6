// Observability of the controller link: one masked trace line per sent or received message,
// receive statistics per message Type, and the receive bypass (all frames, chosen Types, or
// configuration categories).
#ifndef QN_AGENT_MSG_TRACE_H
#define QN_AGENT_MSG_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include <protobuf-c/protobuf-c.h>

#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/core/recv_stats.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_MSG_DIRECTION {
    QN_MSG_SEND = 0,
    QN_MSG_RECV = 1,
} QN_MSG_DIRECTION;

#define QN_AGENT_MSG_TYPE_MAX 800

typedef QN_AGENT_RECV_STATS QN_AGENT_MSG_STATS;

// "Send Msg: Type = %u %s" / "Recv Msg: ..." with the message's one-line text, its secrets
// masked.
void QN_PrintMsg(const ProtobufCMessage *Message, uint16_t Type, QN_MSG_DIRECTION MsgDirection);
// The one-line text in a block of the agent memory module (free with QN_AgentMemFree), NULL on
// failure. Not masked: callers that log it mask it first.
char *QN_FormatProtobuf2MsgStr(const ProtobufCMessage *PbCMessage);
// 0; -22 for NULL; -2 when the text cannot be made; -7 when MsgSize is not above its length.
int QN_TransProtobuf2MsgStr(const ProtobufCMessage *PbCMessage, char *MsgStr, size_t MsgSize);
ProtobufCMessage *QN_TransMsgStr2Protobuf(const ProtobufCMessageDescriptor *Descriptor, const char *MsgStr);
void QN_TransProtobufFree(void *PbCMessage);
// The text form with the value of every secret field replaced by asterisks of the same
// length (in place).
void QN_MaskSecretFields(char *Text);

void QN_MsgStatsCmdPrint(QN_CMD_LINE_MSG *Msg);
void QN_MsgStatsCmdReset(QN_CMD_LINE_MSG *Msg);
void QN_ByPassRecvedMsg(BOOL EnableBypass);
void QN_SetAgentMsgBypass(uint16_t MsgType, uint32_t Category);
void QN_UnsetAgentMsgBypass(uint16_t MsgType, uint32_t Category);
void QN_ClearAgentMsgBypass(void);

// For the receive path.
BOOL QN_IsRecvMsgBypassed(void);
BOOL QN_IsAgentMsgTypeBypassed(uint16_t Type);
void QN_AgentMsgStatsAddBypass(uint16_t Type);
// One handled message: RecvNum, its time in µs, and FailNum for a non-zero result outside
// BACKUP.
void QN_AgentMsgStatsAdd(uint16_t Type, uint64_t ElapsedUs, int Result);
// A consistent copy of one Type's counters (zero for Types from 800).
QN_AGENT_MSG_STATS QN_AgentMsgStatsGet(uint16_t Type);

#endif
