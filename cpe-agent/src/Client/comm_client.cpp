#include "cpe-agent/src/Client/comm_client.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/agent_event.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_client.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_thread.h"

#define COMM_LOG(Level, Format, ...)                                                                                   \
    QN_LOG_FLEX(QN_LOG_MOD_COMM_CLIENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

namespace {

QN_COMM_CLIENT_HOOKS sg_Hooks;

void HealthTick(void)
{
    if (sg_Hooks.HealthTick != nullptr)
        sg_Hooks.HealthTick();
}

void HealthRegister(const char *ThreadName, uint32_t DeadTimeout)
{
    if (sg_Hooks.HealthRegister != nullptr)
        sg_Hooks.HealthRegister(ThreadName, DeadTimeout);
}

void HealthUnregister(void)
{
    if (sg_Hooks.HealthUnregister != nullptr)
        sg_Hooks.HealthUnregister();
}

void LinkState(QN_CONNECTION_STATUS Status)
{
    if (sg_Hooks.LinkState != nullptr)
        sg_Hooks.LinkState(Status);
}

std::atomic<bool> sg_ModuleInited{false};
std::atomic<bool> sg_ThreadShouldExit{false};
std::atomic<bool> sg_ThreadInternalExitSign{false};
QN_THREAD_T sg_ClientThreadId = {0, TRUE};
QN_EVENT_T sg_ClientEvent;
std::mutex g_ClientEventLock;
std::atomic<bool> g_EventInited{false};
std::atomic<int> s_CommuClientFd{-1};

void _QN_ClientEventStop(void)
{
    if (!sg_ModuleInited.load() || !g_EventInited.load())
        return;
    std::lock_guard<std::mutex> g(g_ClientEventLock);
    if (g_EventInited.load())
        QN_EventStop(&sg_ClientEvent);
}

void _QN_CommClientRecv(evutil_socket_t, short, void *Arg)
{
    auto *tep = static_cast<QN_CLIENT_TEP *>(Arg);
    // A TLS endpoint may hold several frames from one read of the socket: take them all, since
    // the socket will not show them again.
    do {
        if (sg_ThreadShouldExit.load()) {
            QN_EventStop(&sg_ClientEvent);
            return;
        }
        QN_ERR_T rc = QN_ClientTepRecvReady(tep);
        if (rc == 0)
            return;
        if (rc < 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Recv msg failed, %d %s\n", rc, strerror(-rc));
            QN_EventStop(&sg_ClientEvent);
            return;
        }
        auto *msg = QN_TakeMsgBuffer();
        if (msg == nullptr) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: the memory apple failed!\n");
            return;
        }
        rc = QN_ClientTepRecvOneMsg(tep, msg);
        if (rc < 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Recv msg failed, %d %s\n", rc, strerror(-rc));
            QN_EventStop(&sg_ClientEvent);
            QN_FreeMsg(msg);
            return;
        }
        if (sg_Hooks.MsgIn == nullptr || sg_Hooks.MsgIn(msg) != 0)
            QN_FreeMsg(msg);
    } while (QN_ClientTepHasPending(tep));
}

// The send thread handed frames over (TLS): this thread writes them.
void _QN_CommClientWake(evutil_socket_t, short, void *Arg)
{
    auto *tep = static_cast<QN_CLIENT_TEP *>(Arg);
    if (QN_ClientTepOnWake(tep) < 0)
        QN_EventStop(&sg_ClientEvent);
}

void _QN_CommClientRecvTimerHandler(evutil_socket_t, short, void *)
{
    HealthTick();
    if (sg_ThreadInternalExitSign.load() || sg_ThreadShouldExit.load())
        QN_EventStop(&sg_ClientEvent);
}

void *_QN_CommClientMsgRecvThread(void *Arg)
{
    auto *tep = static_cast<QN_CLIENT_TEP *>(Arg);
    HealthRegister("CommClientRecv", 30);
    bool run = false;
    {
        std::lock_guard<std::mutex> g(g_ClientEventLock);
        QN_ERR_T rc = QN_EventInit(&sg_ClientEvent);
        if (rc != 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Failed to create event %s (%d).\n", strerror(-rc), rc);
        } else {
            struct timeval second = {1, 0};
            if (QN_EventPersistReadWriteAdd(&sg_ClientEvent, -1, _QN_CommClientRecvTimerHandler, nullptr, &second) != 0)
                COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: CommClient add recv timeout to base failed.\n");
            else if (QN_EventPersistReadAdd(&sg_ClientEvent, tep->Sd, _QN_CommClientRecv, tep, nullptr) != 0)
                COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: CommClient add recv event to base failed.\n");
            else if (QN_ClientTepWakeFd(tep) >= 0 && QN_EventPersistReadAdd(&sg_ClientEvent, QN_ClientTepWakeFd(tep),
                                                                            _QN_CommClientWake, tep, nullptr) != 0)
                COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: CommClient add send hand-over event to base failed.\n");
            else
                run = true;
            if (run)
                g_EventInited.store(true);
        }
    }
    if (run)
        QN_EventRun(&sg_ClientEvent);
    {
        std::lock_guard<std::mutex> g(g_ClientEventLock);
        g_EventInited.store(false);
        QN_EventExit(&sg_ClientEvent);
    }
    sg_ThreadInternalExitSign.store(true);
    QN_WakeMsgQueue();
    QN_ClientTepShutdown(tep);
    HealthUnregister();
    return nullptr;
}

void *_QN_CommClientMsgSendThread(void *Arg)
{
    auto *tep = static_cast<QN_CLIENT_TEP *>(Arg);
    HealthRegister("CommClientSend", 30);
    while (!sg_ThreadInternalExitSign.load() && !sg_ThreadShouldExit.load()) {
        HealthTick();
        // An insert wakes the wait at once; the time-out keeps the loop's checks and health tick.
        QN_CLIENT_MSG_NODE *node = QN_FetchMsgQueueWait(30);
        if (node == nullptr)
            continue;
        QN_ERR_T rc = QN_ClientTepSendOneMsg(tep, node->Data, node->Len);
        QN_CommClientMemFree(node);
        if (rc < 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Send msg failed, %d %s\n", rc, strerror(-rc));
            break;
        }
    }
    sg_ThreadInternalExitSign.store(true);
    _QN_ClientEventStop();
    HealthUnregister();
    return nullptr;
}

// The pause between connection attempts; a stop ends it at once.
// Never destroyed: a thread may still wait on it while the process exits, and destroying a
// condition with a waiter blocks the exit for good.
std::mutex &sg_RetryMu = *new std::mutex;
std::condition_variable &sg_RetryCond = *new std::condition_variable;

void *_QN_CommClientThread(void *)
{
    while (!sg_ThreadShouldExit.load()) {
        sg_ThreadInternalExitSign.store(false);
        QN_CLIENT_TEP *tep = nullptr;
        QN_ERR_T rc = QN_ClientTepInit(&tep);
        if (rc != 0 || tep == nullptr) {
            COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient Tep created failed %d %s\n", rc, strerror(-rc));
        } else {
            COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient Tep created success, using Fd %d\n", tep->Sd);
            s_CommuClientFd.store(tep->Sd);
            QN_THREAD_T recv = {}, send = {};
            rc = QN_ThreadRun(&recv, nullptr, _QN_CommClientMsgRecvThread, tep, "CommClientRecv");
            if (rc != 0) {
                COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Create CommClient Recv thread failed, error = %d.\n", rc);
            } else if ((rc = QN_ThreadRun(&send, nullptr, _QN_CommClientMsgSendThread, tep, "CommClientSend")) != 0) {
                COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Create CommClient Send thread failed, error = %d.\n", rc);
                sg_ThreadInternalExitSign.store(true);
                _QN_ClientEventStop();
                pthread_join(recv.Tid, nullptr);
            } else {
                LinkState(QN_TCP_CONNECTED);
                pthread_join(recv.Tid, nullptr);
                COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient Recv thread joined\n");
                pthread_join(send.Tid, nullptr);
                COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient Send thread joined\n");
                LinkState(QN_TCP_DISCONNECTED);
            }
            QN_ClientTepDestory(tep);
            s_CommuClientFd.store(-1);
        }
        std::unique_lock<std::mutex> lock(sg_RetryMu);
        sg_RetryCond.wait_for(lock, std::chrono::seconds(1), [] { return sg_ThreadShouldExit.load(); });
    }
    return nullptr;
}

void StopThread(void)
{
    {
        std::lock_guard<std::mutex> lock(sg_RetryMu);
        sg_ThreadShouldExit.store(true);
        sg_RetryCond.notify_all();
    }
    QN_WakeMsgQueue();
    _QN_ClientEventStop();
    if (sg_ClientThreadId.Tid != 0) {
        QN_ThreadSetStop(&sg_ClientThreadId);
        pthread_join(sg_ClientThreadId.Tid, nullptr);
    }
    sg_ClientThreadId = {0, TRUE};
}

} // namespace

QN_ERR_T QN_CommClientModuleInit(void)
{
    int rc = QN_LogModuleRegister(QN_LOG_MOD_COMM_CLIENT, "CommClient", QN_AgentLogGetInitLevel(), 0, 300);
    if (rc != 0 && rc != -EEXIST)
        return rc;
    rc = QN_CommClientMemModuleRegister();
    if (rc != 0)
        return rc;
    if (QN_PlatformGetClientMode() == 1 && (rc = QN_ClientTlsGlobalInit()) != 0) {
        QN_CommClientMemModuleUnregister();
        return rc;
    }
    QN_InitMsgQueue();
    QN_CommClientCommInit();
    sg_ClientThreadId = {0, TRUE};
    sg_ModuleInited.store(true);
    return 0;
}

QN_ERR_T QN_CommClientModuleStart(void)
{
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient module starting %d\n\n", sg_ModuleInited.load() ? 1 : 0);
    QN_ERR_T rc;
    if (!sg_ModuleInited.load() && (rc = QN_CommClientModuleInit()) != 0) {
        QN_CommClientModuleExit();
        return rc;
    }
    if (sg_ClientThreadId.Tid == 0) {
        sg_ThreadShouldExit.store(false);
        rc = QN_ThreadRun(&sg_ClientThreadId, nullptr, _QN_CommClientThread, nullptr, "CommClient");
        if (rc != 0) {
            COMM_LOG(QN_LOG_LEVEL_ERROR, "CommClient: Create CommClient thread failed, error = %d.\n", rc);
            QN_CommClientModuleExit();
            return rc;
        }
        COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient module started\n");
    }
    return 0;
}

void QN_CommClientModuleStop(void)
{
    if (sg_ModuleInited.load()) {
        StopThread();
        QN_FlushMsgQueue();
    }
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient module stopped\n");
}

void QN_CommClientModuleExit(void)
{
    if (!sg_ModuleInited.load())
        return;
    StopThread();
    QN_ReleaseMsgQueue();
    QN_CommClientMemModuleUnregister();
    QN_ClientTlsGlobalUninit();
    QN_CommClientCommRelease();
    sg_ModuleInited.store(false);
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient module exited\n");
    QN_LogModuleUnregister(QN_LOG_MOD_COMM_CLIENT);
}

void QN_CommClientReconnect(void)
{
    if (!sg_ModuleInited.load())
        return;
    _QN_ClientEventStop();
    COMM_LOG(QN_LOG_LEVEL_INFO, "CommClient: CommClient module reconnected\n");
}

int QN_GetCommSrvSocketFd(void)
{
    return s_CommuClientFd.load();
}

void QN_CommClientSetHooks(const QN_COMM_CLIENT_HOOKS *Hooks)
{
    sg_Hooks = Hooks != nullptr ? *Hooks : QN_COMM_CLIENT_HOOKS{};
}

const QN_COMM_CLIENT_HOOKS *QN_CommClientHooks(void)
{
    return &sg_Hooks;
}
