// The single entry of controller messages: identity check, unpacking, trace, statistics and
// dispatch by header Type under the receive lock.
#ifndef QN_AGENT_RECV_H
#define QN_AGENT_RECV_H

#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"

int QN_AgentProtobufMsgHandleModuleInit(void);
// Takes the message over in every case; 0.
int QN_RecvMsg(QN_MSG *PMsg);
int _QN_CheckMsg(const QN_MSG *PMsg);
int QN_MsgHandler(QN_MSG *PMsg, uint16_t Type, PayloadType *PayLoad);
int _QN_MsgReplyHandler(uint16_t Type, QN_MSG *PMsg, PayloadType *PayLoad);
int _QN_MsgNoReplyHandler(uint16_t Type, PayloadType *PayLoad);
int _QN_MsgHandlerConfigure(QN_MSG *PMsg, ConfigureO2C *Configure);

#endif
