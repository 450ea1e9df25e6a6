// The probe-object manager: one object per controller probeTaskId (modId 1 to 3), each ProbeTask
// turned into a task of the probe task engine, and the report of their results every 10 s.
#ifndef QUILTNET_AGENT_PROBE_C_MNGR_H
#define QUILTNET_AGENT_PROBE_C_MNGR_H

#include <string>
#include <vector>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_PRBC_MNGR_ERROR_CODE {
    QN_PROC_MNGR_ERROR_CODE_START = 500,
    QN_PROC_MNGR_ERROR_CODE_INVALID_PARAM = 500,
    QN_PROC_MNGR_ERROR_CODE_NO_MEM = 501,
    QN_PROC_MNGR_ERROR_CODE_TOO_LONG_DOMAIN = 502,
    QN_PROC_MNGR_ERROR_CODE_TOO_LONG_KEY = 503,
    QN_PROC_MNGR_ERROR_CODE_INVALID_MOD = 504,
    QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_LAN_IP = 505,
    QN_PROC_MNGR_ERROR_CODE_CANNOT_GET_WAN_IP = 506,
    QN_PROC_MNGR_ERROR_CODE_UNSUPPORTED_PROTO = 507,
    QN_PROC_MNGR_ERROR_CODE_ADD_TASK_FAILED = 508,
    QN_PROC_MNGR_ERROR_CODE_MAX = 509,
} QN_PRBC_MNGR_ERROR_CODE;

#define QN_PRBC_MNGR_ECHO_ID_BLOCKS 4u
// Entries one report round carries; further due objects wait for the next round.
#define QN_PRBC_MNGR_REPORT_MAX 128u

int QN_PrbCMngrInit(void);
void QN_PrbCMngrExit(void);
QN_ERR_T QN_PrbCMngrAddProbeObject(const ProbeObject *ProbeObjectItem);
QN_ERR_T QN_PrbCMngrDelProbeObject(const ProbeObject *ProbeObjectItem);
void QN_PrbCMngrRealseObjList(void);
void _QN_PrbCMngrTaskResCb(QNCTRL_PROBE_C_TASK_RESULT *TaskRes);
// The dump line of a received result, as the callback logs it: its length; a piece that does not
// fit in Size ends the text there.
size_t QN_PrbCMngrFormatTaskRes(const QNCTRL_PROBE_C_TASK_RESULT *TaskRes, char *Buf, size_t Size);
void QN_PrbCMngrResultReport(int Fd, short Event, void *Arg);

// One ProbeTask turned into an engine task (the engine's configuration, ids given by the caller):
// 0 or the negated manager code. For tests and the add.
QN_ERR_T QN_PrbCMngrTaskConfFromPb(const ProbeTask *Task, uint16_t ModId, const char *Key,
                                   QNCTRL_PROBE_C_TASK_CONF *Conf);
// For tests: the listed keys in order, and per key the engine task ids of its nodes.
std::vector<std::string> QN_PrbCMngrKeys(void);
std::vector<uint16_t> QN_PrbCMngrTaskIds(const std::string &Key);
// The echo-id range held (first id), 0 while stopped.
uint16_t QN_PrbCMngrEchoIdStart(void);

#endif
