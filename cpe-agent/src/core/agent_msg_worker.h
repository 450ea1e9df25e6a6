// The message worker: up to three detached "MsgWorker" threads that run queued functions in
// order. The configuration dispatcher hands it probe tasks packed as QN_WORKER_MSG.
#ifndef QN_AGENT_MSG_WORKER_H
#define QN_AGENT_MSG_WORKER_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

typedef struct _QN_WORKER_MSG {
    uint32_t TimestampMs;
    uint32_t Len;
    uint8_t Data[]; // one packed BaseConfigure_O2C
} QN_WORKER_MSG;

typedef QN_ERR_T (*QN_AGENT_MSG_WORKER_TASK_FN)(void *TaskArg);

typedef enum _QN_AGENT_MSG_WORKER_STATE {
    QN_AGENT_MSG_WORKER_STATE_UNSPEC = 0,
    QN_AGENT_MSG_WORKER_STATE_RUNNING = 1,
    QN_AGENT_MSG_WORKER_STATE_FINISHING = 2,
} QN_AGENT_MSG_WORKER_STATE;

// Starts min(WorkerCnt, 3) workers: 0 or the thread start's negative result.
QN_ERR_T QN_AgentMsgWorkerInit(uint32_t WorkerCnt);
// Stops taking tasks, drops the queued ones (their arguments untouched), wakes the workers and
// waits until each has finished the task it runs.
void QN_AgentMsgWorkerUninit(void);
// 0; -22 without a function or before init; -12; -38 once finishing. On failure the caller
// still owns TaskArg.
QN_ERR_T QN_AgentMsgWorkerSchedule(QN_AGENT_MSG_WORKER_TASK_FN TaskFn, void *TaskArg);
QN_AGENT_MSG_WORKER_STATE QN_AgentMsgWorkerState(void);
int32_t QN_AgentMsgWorkerQueueLen(void);

QN_WORKER_MSG *QN_CreateConfigWorkerMsg(const BaseConfigureO2C *BaseConfigure);
BaseConfigureO2C *QN_UnpackConfigWorkerMsg(const QN_WORKER_MSG *WorkerMsg);
void QN_FreeUnpackedConfigWorkerMsg(BaseConfigureO2C *ConfigMsg);
void QN_FreeWorkerMsg(QN_WORKER_MSG *WorkerMsg);

#endif
