#include "cpe-agent/src/modules/accessname/quiltnetAgentAccessUnitResultReport.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/core/link_neighbours.h"
#include "cpe-agent/src/core/msg_send.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_thread.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

constexpr uint32_t kFirstInterval = 2; // seconds
constexpr uint32_t kMaxInterval = 32;  // seconds
constexpr uint32_t kMaxSendsPerTick = 10;

struct QN_ACCESS_UNIT_RESULT_REPORT_NODE {
    QN_ACCESS_UNIT_RESULT_REPORT ReportInfo;
    uint64_t NextRetryTime; // ms of the reporter's clock
    uint32_t RetryInterval; // s
    uint32_t RetryCount;
};

struct QN_ACCESS_UNIT_RESULT_REPORT_HEAD {
    std::list<QN_ACCESS_UNIT_RESULT_REPORT_NODE> Head; // in the order they were added
    std::recursive_mutex Mutex;
    uint16_t NodeNum = 0;
};

QN_ACCESS_UNIT_RESULT_REPORT_HEAD *s_AccessUnitResultReportListHead = nullptr;
std::mutex s_InitLock; // guards the pointer itself against init and exit
std::atomic<bool> s_AccessUnitResultReportInited{false};
QN_THREAD_T s_AccessUnitResultReportThreadId;
QN_EVENT_T s_AccessUnitResultReportEvent;
std::atomic<uint64_t (*)(void)> s_Clock{nullptr};
std::atomic<bool> s_ThreadDone{false};

uint64_t Now()
{
    uint64_t (*c)(void) = s_Clock.load();
    return c != nullptr ? c() : QN_GetCurrentTime();
}

bool TimeAfter(uint64_t A, uint64_t B)
{
    return static_cast<int64_t>(A - B) > 0;
}

int _QN_AccessUnitResultReportSend(const QN_ACCESS_UNIT_RESULT_REPORT *ReportInfo)
{
    if (ReportInfo == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ReportInfo is NULL\n");
        return -EINVAL;
    }
    QN_MSG *msg = QN_AllocMsg();
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        return -ENOMEM;
    }
    BaseType *base = msg->Payload != nullptr ? msg->Payload->msgbase : nullptr;
    if (base == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "base is null.\n");
        QN_FreeMsg(msg);
        return -ENOENT;
    }
    AUConfigResultC2O *res = QnArenaNew<AUConfigResultC2O>(msg, auconfig_result__c2_o__init);
    if (res == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
        QN_FreeMsg(msg);
        return -ENOMEM;
    }
    base->auconfigresult = res;
    res->accessunitid = ReportInfo->AccessUnitId;
    res->version = ReportInfo->Version;
    res->result = ReportInfo->Result;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Send access unit result report: id = %u, version = %lu, result = %u\n",
                 ReportInfo->AccessUnitId, static_cast<unsigned long>(ReportInfo->Version), ReportInfo->Result);
    int ret = QN_SendMsg(msg, base, QN_MSG_TYPE_AU_CONFIG_RESULT, 0, nullptr);
    if (ret != 0) {
        // Not queued: the message is still ours, and the report stays pending.
        QN_FreeMsg(msg);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                     "Send access unit result report msg failed, ret = %d, id = %u, version = %lu\n", ret,
                     ReportInfo->AccessUnitId, static_cast<unsigned long>(ReportInfo->Version));
        return ret < 0 ? ret : -EIO;
    }
    return 0;
}

void _QN_AccessUnitResultReportNodeAdd(uint32_t AccessUnitId, uint64_t Version, uint32_t Result)
{
    std::lock_guard<std::mutex> g(s_InitLock);
    QN_ACCESS_UNIT_RESULT_REPORT_HEAD *head = s_AccessUnitResultReportListHead;
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "s_AccessUnitResultReportListHead has not been inited\n");
        return;
    }
    uint64_t now = Now();
    std::lock_guard<std::recursive_mutex> lg(head->Mutex);
    for (QN_ACCESS_UNIT_RESULT_REPORT_NODE &n : head->Head) {
        if (n.ReportInfo.AccessUnitId == AccessUnitId) {
            n.ReportInfo.Version = Version;
            n.ReportInfo.Result = Result;
            n.RetryInterval = kFirstInterval;
            n.NextRetryTime = now + kFirstInterval * 1000ULL;
            n.RetryCount = 0;
            return;
        }
    }
    head->Head.push_back(QN_ACCESS_UNIT_RESULT_REPORT_NODE{
        {AccessUnitId, Version, Result}, now + kFirstInterval * 1000ULL, kFirstInterval, 0});
    head->NodeNum++;
}

int _QN_AccessUnitResultReportNodeDel(uint32_t AccessUnitId, uint64_t Version)
{
    std::lock_guard<std::mutex> g(s_InitLock);
    QN_ACCESS_UNIT_RESULT_REPORT_HEAD *head = s_AccessUnitResultReportListHead;
    if (head == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "No need to delete access unit result report node for id = %u\n", AccessUnitId);
        return -ENOENT;
    }
    std::lock_guard<std::recursive_mutex> lg(head->Mutex);
    for (auto it = head->Head.begin(); it != head->Head.end(); ++it) {
        if (it->ReportInfo.AccessUnitId != AccessUnitId)
            continue;
        if (it->ReportInfo.Version != Version) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Version mismatch for id = %u, node version = %lu, reply version = %lu\n",
                         AccessUnitId, static_cast<unsigned long>(it->ReportInfo.Version),
                         static_cast<unsigned long>(Version));
            return -EINVAL;
        }
        head->Head.erase(it);
        if (head->NodeNum != 0)
            head->NodeNum--;
        return 0;
    }
    return -ENOENT;
}

// The thread's own tick. Under a test's clock the test calls the tick itself, so the thread's
// would resend at a moment the test did not choose.
void ThreadTick(int Fd, short Event, void *Arg)
{
    if (s_Clock.load() == nullptr)
        _QN_AccessUnitResultReportTimerCallback(Fd, Event, Arg);
}

void *_QN_AccessUnitResultReportLoop(void)
{
    if (QN_EventInit(&s_AccessUnitResultReportEvent) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to init access unit result report event, ret = %d\n", -EINVAL);
        return nullptr;
    }
    if (QN_ThreadShouldStop(s_AccessUnitResultReportThreadId)) {
        QN_EventExit(&s_AccessUnitResultReportEvent);
        return nullptr;
    }
    static const struct timeval kTick = {1, 0};
    int ret = QN_EventPersistAdd(&s_AccessUnitResultReportEvent, -1, ThreadTick, &kTick);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to add access unit result report timer, ret = %d\n", ret);
        QN_EventExit(&s_AccessUnitResultReportEvent);
        return nullptr;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "AccessUnitResultReport event start\n");
    QN_EventRun(&s_AccessUnitResultReportEvent);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "AccessUnitResultReport event exit\n");
    QN_EventExit(&s_AccessUnitResultReportEvent);
    return nullptr;
}

void *_QN_AccessUnitResultReportEntry(void *)
{
    void *r = _QN_AccessUnitResultReportLoop();
    s_ThreadDone.store(true);
    return r;
}

} // namespace

void _QN_AccessUnitResultReportTimerCallback(int, short, void *)
{
    std::lock_guard<std::mutex> g(s_InitLock);
    QN_ACCESS_UNIT_RESULT_REPORT_HEAD *head = s_AccessUnitResultReportListHead;
    if (head == nullptr)
        return;
    uint64_t now = Now();
    std::lock_guard<std::recursive_mutex> lg(head->Mutex);
    uint32_t sent = 0;
    for (QN_ACCESS_UNIT_RESULT_REPORT_NODE &n : head->Head) {
        if (!TimeAfter(now, n.NextRetryTime))
            continue;
        n.RetryCount++;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                     "Retry access unit result report: id = %u, version = %lu, retry count = %u, interval = %us\n",
                     n.ReportInfo.AccessUnitId, static_cast<unsigned long>(n.ReportInfo.Version), n.RetryCount,
                     n.RetryInterval);
        (void)_QN_AccessUnitResultReportSend(&n.ReportInfo);
        uint32_t next = n.RetryInterval * 2;
        if (next > n.RetryInterval && next <= kMaxInterval)
            n.RetryInterval = next;
        else if (n.RetryInterval < kMaxInterval)
            n.RetryInterval = kMaxInterval;
        n.NextRetryTime = now + n.RetryInterval * 1000ULL;
        if (++sent >= kMaxSendsPerTick)
            break;
    }
}

int QN_SendAccessUnitResult(uint32_t Result, uint32_t AccessUnitId, uint64_t Version)
{
    _QN_AccessUnitResultReportNodeAdd(AccessUnitId, Version, Result);
    QN_ACCESS_UNIT_RESULT_REPORT r = {AccessUnitId, Version, Result};
    int ret = _QN_AccessUnitResultReportSend(&r);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to report access unit result to orch, AccessUnitId = %u, ret = %d\n",
                     AccessUnitId, ret);
    return ret;
}

int QN_AccessUnitResultReportReplyHandle(AUConfigResultC2O *AUConfigResultReply)
{
    if (AUConfigResultReply == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "AUConfigResultReply is NULL\n");
        return -EINVAL;
    }
    uint32_t id = AUConfigResultReply->accessunitid;
    uint64_t ver = AUConfigResultReply->version;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Receive access unit result report reply: accessunitid = %u, version = %lu\n", id,
                 static_cast<unsigned long>(ver));
    int ret = _QN_AccessUnitResultReportNodeDel(id, ver);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Access unit result(id:%u, version:%lu) confirm failed\n", id,
                     static_cast<unsigned long>(ver));
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Access unit result(id:%u, version:%lu) confirm succeed\n", id,
                     static_cast<unsigned long>(ver));
    return ret;
}

int QN_AccessUnitResultReportListInit(void)
{
    if (s_AccessUnitResultReportInited.load()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Access unit result report has been inited\n");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s_InitLock);
        s_AccessUnitResultReportListHead = new (std::nothrow) QN_ACCESS_UNIT_RESULT_REPORT_HEAD();
        if (s_AccessUnitResultReportListHead == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to apply memory for s_AccessUnitResultReportListHead\n");
            return -ENOMEM;
        }
    }
    memset(&s_AccessUnitResultReportThreadId, 0, sizeof(s_AccessUnitResultReportThreadId));
    s_ThreadDone.store(false);
    // The name is longer than a thread name may be, so the thread keeps its creator's name.
    int ret = QN_ThreadRun(&s_AccessUnitResultReportThreadId, nullptr, _QN_AccessUnitResultReportEntry, nullptr,
                           "AccessUnitResultReport");
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to create access unit result report thread, ret = %d\n", ret);
        std::lock_guard<std::mutex> g(s_InitLock);
        delete s_AccessUnitResultReportListHead;
        s_AccessUnitResultReportListHead = nullptr;
        return ret;
    }
    s_AccessUnitResultReportInited.store(true);
    return 0;
}

void QN_AccessUnitResultReportListExit(void)
{
    if (!s_AccessUnitResultReportInited.load())
        return;
    if (s_AccessUnitResultReportThreadId.Tid != 0) {
        // The loop may not have started yet: keep asking until the thread has ended.
        QN_ThreadSetStop(&s_AccessUnitResultReportThreadId);
        while (!s_ThreadDone.load() && QN_EventStop(&s_AccessUnitResultReportEvent) != 0)
            usleep(1000);
        pthread_join(s_AccessUnitResultReportThreadId.Tid, nullptr);
        s_AccessUnitResultReportThreadId.Tid = 0;
    }
    {
        std::lock_guard<std::mutex> g(s_InitLock);
        delete s_AccessUnitResultReportListHead;
        s_AccessUnitResultReportListHead = nullptr;
    }
    s_AccessUnitResultReportInited.store(false);
}

void _QN_AccessUnitResultReportSetClock(uint64_t (*Clock)(void))
{
    s_Clock.store(Clock);
}

void _QN_AccessUnitResultReportDump(char *Out, size_t Size)
{
    if (Out == nullptr || Size == 0)
        return;
    std::string s;
    {
        std::lock_guard<std::mutex> g(s_InitLock);
        if (s_AccessUnitResultReportListHead != nullptr) {
            std::lock_guard<std::recursive_mutex> lg(s_AccessUnitResultReportListHead->Mutex);
            for (const QN_ACCESS_UNIT_RESULT_REPORT_NODE &n : s_AccessUnitResultReportListHead->Head) {
                if (!s.empty())
                    s += ' ';
                s += std::to_string(n.ReportInfo.AccessUnitId) + ":" + std::to_string(n.ReportInfo.Version) + ":" +
                     std::to_string(n.ReportInfo.Result) + ":" + std::to_string(n.RetryInterval);
            }
        }
    }
    snprintf(Out, Size, "%s", s.c_str());
}
