// The agent's log statement: module "Agent" (62) through the agent's sink, with the thread text
// in front; warnings and errors also go into the calling thread's flex log.
//   QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set commserver list failed\n");
#ifndef QN_AGENT_LOG_H
#define QN_AGENT_LOG_H

#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_log_thread.h"

// The tag the agent's statements hand to their sink: always the empty text.
const char *QN_AgentLogGetTag(void);

#define QN_AGENT_LOG(Level, Format, ...)                                                                               \
    QN_LOG_FLEX(QN_LOG_MOD_AGENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

#endif
