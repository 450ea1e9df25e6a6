// The operations of the agent command line (module 1), one per command id.
#ifndef QN_AGENT_CMDLINE_OPS_H
#define QN_AGENT_CMDLINE_OPS_H

#include "cpe-agent/src/core/cmd_line_sock.h"

void QN_AgentCmdLineStopOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineQuitOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineCrashOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineDebugProcess(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineMemInfoOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineTraceHungOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineOpenStatsOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineCloseStatsOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineSetLogModuleStatusOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineGetLogModuleStatusOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineEnablePersistentOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineDisablePersistentOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineHaMasterOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineHaSlaveOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineHaFaultOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineVersionOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdIntfNotifyOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineGetStatusOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineGetClientIdOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineGetCustomerIdOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineStartBypassRecvMsgOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineStopBypassRecvMsgOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineCollectDiagInfoOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineConfigToolStartOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineConfigToolStopOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineDumpAgentConfRecvMsgOp(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineDiagnoseRecvMsgOp(QN_CMD_LINE_MSG *Msg);
void _QN_AgentCmdLineGetProbeClientStatus(QN_CMD_LINE_MSG *Msg);
void _QN_AgentCmdLineDumpHealthMonitorInfo(QN_CMD_LINE_MSG *Msg);
void _QN_SetHealthMonitorDeadTime(QN_CMD_LINE_MSG *Msg);
void QN_AgentCmdLineDumpPeersiteInfoOp(QN_CMD_LINE_MSG *Msg);

#endif
