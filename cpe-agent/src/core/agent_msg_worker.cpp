#include "cpe-agent/src/core/agent_msg_worker.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/third_lib_init.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

typedef struct _QN_AGENT_MSG_WORKER_TASK {
    QN_LIST_HEAD TaskNode;
    QN_AGENT_MSG_WORKER_TASK_FN Func;
    void *TaskArg;
} QN_AGENT_MSG_WORKER_TASK;

constexpr uint32_t kMaxWorkers = 3;

// The worker threads wait on Wake instead of polling every 30 ms: a task starts at once, and
// uninit can wake and join them before the memory module they free into goes away.
struct QN_AGENT_MSG_WORK_MGR {
    std::mutex WorkerMutex;
    std::condition_variable Wake;
    QN_LIST_HEAD WorkerQueue = QN_LIST_HEAD_INIT(WorkerQueue);
    int32_t WorkerQueueLen = 0;
    uint32_t WorkerCnt = 0;
    QN_THREAD_T WorkerId[kMaxWorkers] = {};
    std::atomic<int> State{QN_AGENT_MSG_WORKER_STATE_UNSPEC};
};

QN_AGENT_MSG_WORK_MGR sg_AgentMsgWorker;

void *_QN_AgentMsgWorkerProc(void *)
{
    QN_AGENT_MSG_WORK_MGR &m = sg_AgentMsgWorker;
    for (;;) {
        QN_AGENT_MSG_WORKER_TASK *task = nullptr;
        {
            std::unique_lock<std::mutex> lk(m.WorkerMutex);
            m.Wake.wait(lk, [&m] {
                return m.State.load() != QN_AGENT_MSG_WORKER_STATE_RUNNING || !QN_ListEmpty(&m.WorkerQueue);
            });
            if (m.State.load() != QN_AGENT_MSG_WORKER_STATE_RUNNING)
                break;
            task = QN_ListFirstEntry(&m.WorkerQueue, QN_AGENT_MSG_WORKER_TASK, TaskNode);
            QN_ListDel(&task->TaskNode);
            m.WorkerQueueLen--;
        }
        QN_ERR_T rc = task->Func(task->TaskArg);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Msg worker process task failed, ret %d\n", -rc);
        QN_AgentMemFree(task);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Agent msg worker thread exit, worker state %d\n", m.State.load());
    return nullptr;
}

} // namespace

QN_ERR_T QN_AgentMsgWorkerInit(uint32_t WorkerCnt)
{
    QN_AGENT_MSG_WORK_MGR &m = sg_AgentMsgWorker;
    {
        std::lock_guard<std::mutex> lk(m.WorkerMutex);
        QN_InitListHead(&m.WorkerQueue);
        m.WorkerQueueLen = 0;
        m.WorkerCnt = 0;
        m.State.store(QN_AGENT_MSG_WORKER_STATE_RUNNING);
    }
    QN_ERR_T rc = 0;
    while (m.WorkerCnt < WorkerCnt && m.WorkerCnt < kMaxWorkers) {
        // Joinable: the uninit joins each worker, so none runs on (its thread-local state
        // included) into the tear-down of what its tasks used.
        rc = QN_ThreadRun(&m.WorkerId[m.WorkerCnt], nullptr, _QN_AgentMsgWorkerProc, nullptr, "MsgWorker");
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create msg worker thread failed, ret = %d\n", rc);
            break;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Agent msg worker thread %s create success\n", "MsgWorker");
        std::lock_guard<std::mutex> lk(m.WorkerMutex);
        m.WorkerCnt++;
    }
    if (rc != 0)
        QN_AgentMsgWorkerUninit();
    return rc;
}

void QN_AgentMsgWorkerUninit(void)
{
    QN_AGENT_MSG_WORK_MGR &m = sg_AgentMsgWorker;
    std::unique_lock<std::mutex> lk(m.WorkerMutex);
    if (m.State.load() == QN_AGENT_MSG_WORKER_STATE_UNSPEC)
        return;
    m.State.store(QN_AGENT_MSG_WORKER_STATE_FINISHING);
    QN_AGENT_MSG_WORKER_TASK *task, *n;
    QN_ListForEachEntrySafe(task, n, &m.WorkerQueue, TaskNode)
    {
        QN_ListDel(&task->TaskNode);
        QN_AgentMemFree(task);
    }
    m.WorkerQueueLen = 0;
    m.Wake.notify_all();
    // Each worker ends after the task in hand and is joined, so that no task runs and no block is
    // freed after the agent's memory module is gone.
    QN_THREAD_T workers[kMaxWorkers];
    const uint32_t count = m.WorkerCnt;
    for (uint32_t i = 0; i < count; i++)
        workers[i] = m.WorkerId[i];
    m.WorkerCnt = 0;
    lk.unlock();
    for (uint32_t i = 0; i < count; i++)
        if (workers[i].Tid != 0)
            pthread_join(workers[i].Tid, nullptr);
}

QN_ERR_T QN_AgentMsgWorkerSchedule(QN_AGENT_MSG_WORKER_TASK_FN TaskFn, void *TaskArg)
{
    QN_AGENT_MSG_WORK_MGR &m = sg_AgentMsgWorker;
    if (TaskFn == nullptr || m.State.load() == QN_AGENT_MSG_WORKER_STATE_UNSPEC)
        return -EINVAL;
    auto *task = static_cast<QN_AGENT_MSG_WORKER_TASK *>(QN_AgentMemZeroAlloc(sizeof(QN_AGENT_MSG_WORKER_TASK)));
    if (task == nullptr)
        return -ENOMEM;
    task->Func = TaskFn;
    task->TaskArg = TaskArg;
    QN_ERR_T rc;
    int32_t len;
    {
        std::lock_guard<std::mutex> lk(m.WorkerMutex);
        if (m.State.load() == QN_AGENT_MSG_WORKER_STATE_RUNNING) {
            QN_ListAddTail(&task->TaskNode, &m.WorkerQueue);
            m.WorkerQueueLen++;
            m.Wake.notify_one();
            rc = 0;
        } else {
            rc = -ENOSYS;
        }
        len = m.WorkerQueueLen;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Agent msg worker schedule work %s, ret %d, current msg queue len %d\n",
                 rc == 0 ? "success" : "failed", -rc, len);
    if (rc != 0)
        QN_AgentMemFree(task);
    return rc;
}

QN_AGENT_MSG_WORKER_STATE QN_AgentMsgWorkerState(void)
{
    return static_cast<QN_AGENT_MSG_WORKER_STATE>(sg_AgentMsgWorker.State.load());
}

int32_t QN_AgentMsgWorkerQueueLen(void)
{
    std::lock_guard<std::mutex> lk(sg_AgentMsgWorker.WorkerMutex);
    return sg_AgentMsgWorker.WorkerQueueLen;
}

QN_WORKER_MSG *QN_CreateConfigWorkerMsg(const BaseConfigureO2C *BaseConfigure)
{
    size_t size = BaseConfigure != nullptr ? base_configure__o2_c__get_packed_size(BaseConfigure) : 0;
    QN_WORKER_MSG *msg = nullptr;
    if (size != 0 && size <= UINT32_MAX - sizeof(QN_WORKER_MSG))
        msg = static_cast<QN_WORKER_MSG *>(QN_AgentMemZeroAlloc(size + sizeof(QN_WORKER_MSG)));
    if (msg != nullptr) {
        msg->TimestampMs = static_cast<uint32_t>(QN_GetCurrentMsecs());
        msg->Len = static_cast<uint32_t>(size);
        if (base_configure__o2_c__pack(BaseConfigure, msg->Data) != size) {
            QN_AgentMemFree(msg);
            msg = nullptr;
        }
    }
    if (msg == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pack config worker msg failed len %zu\n", size);
    return msg;
}

BaseConfigureO2C *QN_UnpackConfigWorkerMsg(const QN_WORKER_MSG *WorkerMsg)
{
    BaseConfigureO2C *msg = nullptr;
    if (WorkerMsg != nullptr)
        msg = base_configure__o2_c__unpack(&g_AgentLibProtoAllocator, WorkerMsg->Len, WorkerMsg->Data);
    if (msg == nullptr)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Unpack worker config msg failed\n");
    return msg;
}

void QN_FreeUnpackedConfigWorkerMsg(BaseConfigureO2C *ConfigMsg)
{
    if (ConfigMsg != nullptr)
        base_configure__o2_c__free_unpacked(ConfigMsg, &g_AgentLibProtoAllocator);
}

void QN_FreeWorkerMsg(QN_WORKER_MSG *WorkerMsg)
{
    QN_AgentMemFree(WorkerMsg);
}
