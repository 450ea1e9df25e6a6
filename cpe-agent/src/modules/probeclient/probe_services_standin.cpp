// Stand-in: the policy probe runs its threads idle and probes nothing.
#include "cpe-agent/src/modules/probeclient/probe_services.h"

#include <errno.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/services/idle_thread_standin.h"

namespace {

QnIdleThread s_PolGc, s_PolDomain, s_PolTask;
unsigned s_PolicyProbeInterval = 60;

int StartAll(std::initializer_list<std::pair<QnIdleThread *, const char *>> Threads)
{
    for (const auto &t : Threads) {
        int rc = t.first->Start(t.second);
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

int QNCtrl_PolicyProbeInit(void)
{
    int rc = StartAll({{&s_PolGc, "pol_pb_gc"}, {&s_PolDomain, "pol_pb_domain"}, {&s_PolTask, "pol_pb_task"}});
    if (rc != 0)
        QNCtrl_PolicyProbeExit();
    return rc;
}
void QNCtrl_PolicyProbeExit(void)
{
    s_PolGc.Stop();
    s_PolDomain.Stop();
    s_PolTask.Stop();
}

void QNCtrl_PolicyProbeStatusCmdPrint(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr)
        return;
    QN_CmdLineReply(Msg->Fd, 0, "ProbeStatus: %u, ProbeEntryNum: %u, ProbeInterval: %u\nNextProbeTime: %u\n", 0u, 0u,
                    s_PolicyProbeInterval, 0u);
}

void QNCtrl_PolicyProbeSetIntervalCmd(QN_CMD_LINE_MSG *Msg)
{
    if (Msg == nullptr || Msg->Len == 0)
        return;
    char *end = nullptr;
    unsigned long v = strtoul(Msg->Buff, &end, 10);
    if (end == Msg->Buff || *end != '\0' || v > UINT32_MAX) {
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %s failed\n", Msg->Buff);
    } else if (v < 10) {
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %u failed, Must be greater than or equal to %d\n",
                        static_cast<unsigned>(v), 10);
    } else {
        s_PolicyProbeInterval = static_cast<unsigned>(v);
        QN_CmdLineReply(Msg->Fd, 0, "Set policy probe interval %u success\n", s_PolicyProbeInterval);
    }
}

// Records the names until the policy probe lands.
namespace {
std::mutex s_ByAuLock;
std::string s_ByAuCalls;
} // namespace

void QNCtrl_PolicyProbeConfigByAu(const char *AcsName)
{
    std::lock_guard<std::mutex> g(s_ByAuLock);
    s_ByAuCalls += std::string(AcsName != nullptr ? AcsName : "(null)") + ";";
}

std::string QN_ProbeStandinTakePolicyProbeByAu(void)
{
    std::lock_guard<std::mutex> g(s_ByAuLock);
    std::string out;
    out.swap(s_ByAuCalls);
    return out;
}
