// The engines' settings from the agent and the command tools: IMC module 8 takes the agent's
// binary records, dispatch module 7 sets and reads single settings as text and lists the
// accelerated TCP flows. Every change goes to every engine. The tcpFlags setting is watched: its
// LTT version 1 bit is forced on while a transparent-connection rule exists and, when the last
// such rule goes, set as the value last requested has it (none requested: taken out again when it
// was forced in); the engines' other bits are left as they are.
#ifndef QN_ENGINE_CONFIG_H
#define QN_ENGINE_CONFIG_H

#include <stdint.h>

#include "tessel/common/dispatch_frame.h"
#include "tessel/common/dispatch_engine.h"
#include "tessel/common/qn_flex_msg.h"

// Start and stop (module start-up, after the processors).
int QN_EngineConfigInit(void);
void QN_EngineConfigExit(void);

// Brings every engine's tcpFlags in line with the rule table (the rule engine calls it after
// each rule change): 0 when nothing had to change or before the start, else the apply's result.
int QN_EngineRefreshLTTV1Switch(void);

// The handlers themselves.
int _QN_EngineImcConfigFunc(QN_FLEXIBLE_MSG *Msg);
QN_DISPATCH_DESC *_QN_EngineConfigFunc(QN_DISPATCH_DESC *Desc);

// The tcpFlags value last requested, without the forced bit (0: none yet).
uint32_t _QN_EngineConfigTcpFlagsGet(void);
// Forgets the request and whether the bit was forced in, as at a first start (tests).
void _QN_EngineConfigTcpFlagsForget(void);

#endif
