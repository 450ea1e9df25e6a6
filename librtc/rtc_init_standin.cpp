// Stand-in for the runtime-configuration client's start and stop: it runs the kernel monitor
// and an idle "NotifyClient" thread in place of the datapath notification receiver.
#include "librtc/rtc_init.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "librtc/rtc_netlink_monitor.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

std::mutex s_Mu;
std::condition_variable s_Cv;
bool s_NotifyStop = false;
bool s_NotifyRunning = false;
pthread_t s_NotifyTid{};

std::atomic<NotifyCallback> s_Callback{nullptr};
std::atomic<void *> s_CallbackArg{nullptr};

QN_DATA_CONTENT_TRANS_OP s_TransOps;
std::atomic<bool> s_TransOpsSet{false};

constexpr const char kLogUsage[] = "\"setLogLevelRatelimit\" \"<module>=<loglevel[,interval,burst]>\"";

void *NotifyClientBody(void *)
{
    std::unique_lock<std::mutex> lk(s_Mu);
    s_Cv.wait(lk, [] { return s_NotifyStop; });
    return nullptr;
}

// One item "<module>=<level[,interval,burst]>": 0 or -22.
int ApplyItem(const std::string &Item)
{
    uint8_t mod = 0;
    const char *rest = QN_LogModuleGetIdByName(Item.c_str(), &mod);
    if (rest == nullptr || rest == Item.c_str() || rest[-1] != '=')
        return -EINVAL;
    char *end = nullptr;
    unsigned long level = strtoul(rest, &end, 10);
    if (end == rest || level > QN_LOG_LEVEL_DISABLE)
        return -EINVAL;
    long interval = -1, burst = -1;
    if (*end == ',') {
        const char *p = end + 1;
        interval = strtol(p, &end, 10);
        if (end == p || *end != ',')
            return -EINVAL;
        p = end + 1;
        burst = strtol(p, &end, 10);
        if (end == p || interval < 0 || burst < 0 || interval > INT32_MAX || burst > INT32_MAX)
            return -EINVAL;
    }
    if (*end != '\0')
        return -EINVAL;
    if (QN_LogModuleSetLevel(mod, static_cast<uint8_t>(level)) != 0)
        return -EINVAL;
    if (interval >= 0 &&
        QN_LogModuleSetRatelimit(mod, static_cast<int32_t>(interval), static_cast<int32_t>(burst)) != 0)
        return -EINVAL;
    return 0;
}

int32_t ListModule(void *Arg, QN_LOG_MODULE_STATE_S *State)
{
    auto *flex = static_cast<QN_FLEXIBLE_MSG *>(Arg);
    return QN_FlexMsgSetFormatData(flex, "%-16s level:%s(%u) ratelimit:%d,%d\n", State->Name,
                                   QN_LOGModuleGetLevelStr(State->Level), State->Level, State->RateLimit.interval,
                                   State->RateLimit.burst);
}

} // namespace

int QN_RTCInit(void)
{
    int rc = QN_FlexMsgInit();
    if (rc != 0)
        return rc;
    {
        std::lock_guard<std::mutex> lk(s_Mu);
        if (!s_NotifyRunning) {
            s_NotifyStop = false;
            QN_THREAD_T t = {};
            rc = QN_ThreadRun(&t, nullptr, NotifyClientBody, nullptr, "NotifyClient");
            if (rc != 0) {
                QN_FlexMsgRelease();
                return rc;
            }
            s_NotifyTid = t.Tid;
            s_NotifyRunning = true;
        }
    }
    rc = QN_ImcConfClientInit();
    if (rc == 0)
        rc = QN_RTCMonitorInit();
    if (rc != 0)
        QN_RTCExit();
    return rc;
}

void QN_RTCExit(void)
{
    QN_RTCMonitorUninit();
    QN_ImcConfClientRelease();
    s_Callback.store(nullptr);
    pthread_t tid;
    {
        std::lock_guard<std::mutex> lk(s_Mu);
        if (!s_NotifyRunning)
            return;
        s_NotifyStop = true;
        s_NotifyRunning = false;
        tid = s_NotifyTid;
    }
    s_Cv.notify_all();
    pthread_join(tid, nullptr);
    QN_FlexMsgRelease();
}

int QN_RTCMonitorRegCallback(NotifyCallback Callback, void *Arg)
{
    NotifyCallback expected = nullptr;
    if (s_Callback.compare_exchange_strong(expected, Callback))
        s_CallbackArg.store(Arg);
    return 0;
}

NotifyCallback QN_RTCMonitorGetCallback(void **Arg)
{
    if (Arg != nullptr)
        *Arg = s_CallbackArg.load();
    return s_Callback.load();
}

void QN_SetDbDataTransOp(const QN_DATA_CONTENT_TRANS_OP *Ops)
{
    if (Ops != nullptr) {
        s_TransOps = *Ops;
        s_TransOpsSet.store(true);
    }
}

const QN_DATA_CONTENT_TRANS_OP *QN_GetDbDataTransOp(void)
{
    return s_TransOpsSet.load() ? &s_TransOps : nullptr;
}

int QN_SqliteSetDbPath(const char *DBPath)
{
    if (DBPath == nullptr || DBPath[0] == '\0')
        return -EINVAL;
    if (strlen(DBPath) >= 256)
        return -EOVERFLOW;
    return 0;
}

int QN_SqliteSetPeerNetDbPath(void)
{
    return 0;
}

void QN_FullConfigCtrlInit(void) {}

int QN_AgentLogSetModuleStatus(const char *Text, size_t TextLen, QN_FLEXIBLE_MSG *Result)
{
    std::string text = Text != nullptr ? std::string(Text, strnlen(Text, TextLen)) : std::string();
    size_t pos = 0;
    bool any = false;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ')
            pos++;
        if (pos >= text.size())
            break;
        size_t end = text.find(' ', pos);
        std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end;
        any = true;
        if (ApplyItem(item) != 0) {
            if (Result != nullptr)
                QN_FlexMsgSetFormatData(Result, "set log level and ratelimit: %s failed!\nthe right format: %s\n",
                                        item.c_str(), kLogUsage);
            return -EINVAL;
        }
    }
    if (!any) {
        if (Result != nullptr)
            QN_FlexMsgSetFormatData(Result, "set log level and ratelimit: %s failed!\nthe right format: %s\n", "",
                                    kLogUsage);
        return -EINVAL;
    }
    return 0;
}

int QN_AgentLogGetModuleStatusInfo(QN_FLEXIBLE_MSG *Result)
{
    if (Result == nullptr)
        return -EINVAL;
    QN_LogModuleScanLists(ListModule, Result);
    int rc = QN_FlexMsgSetFormatData(Result, "\nlevel:");
    for (uint8_t l = 0; rc >= 0 && l <= QN_LOG_LEVEL_DISABLE; l++)
        rc = QN_FlexMsgSetFormatData(Result, " %s(%d)", QN_LOGModuleGetLevelStr(l), l);
    if (rc >= 0)
        rc = QN_FlexMsgSetFormatData(Result, "\nset log level and ratelimit: %s\n", kLogUsage);
    return rc;
}
