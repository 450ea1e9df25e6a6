// Interface packet captures ordered by the controller: one task per start request on a thread
// "DiagPcap", one tcpdump per requested interface (or one on "any") with the request's filter
// expression, stopped at the time-out, by a stop request with the task's id or at the agent's
// exit; the capture folder R_IntfPcap_<id> is then archived, uploaded and reported as type 2.
//
// tcpdump runs from an argument vector: the interface is one argument (and must be one tcpdump
// lists), the filter expression another, so no text of the request reaches a shell. Each task
// keeps the pids of the processes it started and stops only those.
#ifndef QN_AGENT_DIAGNOSE_PCAP_H
#define QN_AGENT_DIAGNOSE_PCAP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "cpe-agent/src/modules/diagnosis/agent_diagnose_request.h"
#include "tessel/include/qn_types.h"

#define QN_PCAP_CMD_LEN 10240

// Appends the filter expression of one condition to *Cmd: 0, or -75 when the text would reach
// AvailableLen (*Cmd unchanged).
int _QN_CreateTcpDumpCmdCondition(const QN_INTF_PKT_CAP_CONDITION *ConditionConf, std::string *Cmd,
                                  size_t AvailableLen);
// The expression of one side (source or destination) of a condition into *Out: 0 or -75.
int _QN_CreateTcpDumpCmdHostCondition(const QN_INTF_PKT_CAP_CONDITION *ConditionConf, std::string *Out,
                                      size_t AvailableLen, BOOL IsSrcHost);
// Whether tcpdump lists the interface (exact name).
BOOL _QN_CheckTcpdumpIntfItem(const char *IfName);
// The argument vector of one capture: tcpdump on IfName with the condition's filter (none when
// Condition is null), -C/-W/-s from the request, writing Folder/<IfName>.pcap. 0 or -75.
int _QN_BuildTcpdumpArgv(const QN_DIAGNOSE_INTF_PCAP_CONF *PcapConf, const QN_INTF_PKT_CAP_CONDITION *Condition,
                         const char *IfName, const char *Folder, std::vector<std::string> *Argv);
// Starts one capture process in the background: 0 with *Pid, or a negative errno (-22 when the
// process ended at once, for example on a filter tcpdump refuses).
int _QN_ExecIntfPcapCmdAndGetPid(const std::vector<std::string> &Argv, pid_t *Pid);
// Stops and reaps the given processes (children of this process).
void _QN_KillTcpdumpProcess(const pid_t *Pid, uint32_t ProcessNum);

// Test hook: the program run as tcpdump (null: the system's).
void QN_DiagnoseSetTcpdumpPath(const char *Path);
// Number of capture tasks in the list.
size_t QN_DiagPktCapTaskCount(void);

#endif
