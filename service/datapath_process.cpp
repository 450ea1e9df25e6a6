// The datapath process: forked by the service daemon on "start", it dies with its parent, keeps its
// own log, starts the timer module, its control socket "cfg.acce.quiltnet" and the packet
// datapath, and then runs the host side in one poll loop on its main thread: NFQUEUE (the host's
// packets), rtnetlink (interface changes), inotify (the sysctl values) and the control socket.
// Two periodic timers check the host firewall (10 s) and the rp_filter of the TUN interface (5 s).
#include "service/datapath_process.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qnconn/uspace_datapath.h"
#include "service/agent_forward.h"
#include "service/ctrl_sock.h"
#include "service/datapath_base.h"
#include "service/file_log_conf.h"
#include "service/firewall_monitor.h"
#include "service/netfilter_rules.h"
#include "service/packet_datapath.h"
#include "service/proc_env.h"
#include "service/sysctl_monitor.h"
#include "service/worker_fork.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/run_cmd.h"

namespace {

constexpr int kCtrlPollRoom = 5;
constexpr int kPollFixed = 3; // NFQUEUE, interface watcher, sysctl monitor
constexpr int kPollRoom = kPollFixed + kCtrlPollRoom;
constexpr int kQuitResult = QN_DATAPATH_RESULT_QUIT;
constexpr uint64_t kFirewallPeriodSec = 10;
constexpr uint64_t kRpFilterPeriodSec = 5;
constexpr int kPriority = -20;
constexpr size_t kPathMax = 256;

void _QN_FirewallMonitorTimer(QN_TIMER_S *Timer)
{
    (void)Timer;
    QN_FirewallMonitorFunc(nullptr);
}

// Queries the interfaces and brings the NFQUEUE entries in line with them.
void UpdateQueuesFromInterfaces(void)
{
    QNENV_INTF_SET set;
    if (QNEnv_IntfQuery(&set) != 0)
        memset(&set, 0, sizeof(set));
    QNEnv_NfqUpdate(sg_QNBase.Nfq, &set);
}

void ServeNfq(const struct pollfd &P)
{
    if ((P.revents & POLLIN) != 0) {
        int err = QNEnv_NfqReadPackets(sg_QNBase.Nfq);
        // Any host on a served link can send packets that end here: the line is held to the
        // packet I/O module's rate limit and says how many packets it stands for.
        const uint8_t mod = __atomic_load_n(&g_QNLogModuleState[QN_LOG_MOD_NETIO].ValidFlag, __ATOMIC_ACQUIRE)
                                ? QN_LOG_MOD_NETIO
                                : QN_LOG_MOD_DEFAULT;
        if (err != 0 && QN_LogTest(mod, QN_LOG_LEVEL_ERROR, TRUE, "NFQ packet error"))
            QN_FileLog("<Error>NFQ packet error: %s (%d). %llu packets passed unchanged.\n", strerror(err), err,
                       static_cast<unsigned long long>(sg_QNBase.Nfq->FailedTotal));
        return;
    }
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (getsockopt(P.fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
        int err = errno;
        QN_FileLog("<Error>cannot read NFQ error: %s (%d).\n", strerror(err), err);
    } else {
        QN_FileLog("<Error>NFQ error: %s (%d).\n", strerror(soErr), soErr);
    }
}

struct RunState {
    QNENV_SYSCTL *SysCtl = nullptr;
    QN_TIMER_S FirewallTimer = {};
    QN_TIMER_S RpFilterTimer = {};
    bool FirewallTimerUp = false;
    bool RpFilterTimerUp = false;
};

void RunCleanup(QN_SERVICE_ARGS *Args, RunState *St)
{
    // Neither handler runs once these return.
    if (St->FirewallTimerUp)
        QN_TimerDelSync(&St->FirewallTimer);
    if (St->RpFilterTimerUp)
        QN_TimerDelSync(&St->RpFilterTimer);
    QN_FirewallMonitorUndo();
    QNEnv_IntfNotifyDestroy(sg_QNBase.IntfNotify);
    sg_QNBase.IntfNotify = nullptr;
    QNEnv_NfqDestroy(sg_QNBase.Nfq);
    sg_QNBase.Nfq = nullptr;
    // The TUN device stays until the packet threads have stopped (DestroyTun): a thread that read
    // its descriptor just before it went would write into whatever file took the number next.
    if (St->SysCtl != nullptr)
        QNEnv_SysCtlDestroy(St->SysCtl);
    St->SysCtl = nullptr;
    QNEnv_IptSetup(Args->TunName, Args->BypassMark, FALSE);
    QNEnv_BypassDpIptSetup(FALSE);
    QN_ClearIpRule();
}

void DestroyTun(void)
{
    QN_TunFdSet(nullptr);
    QNEnv_TunDestroy(sg_QNBase.Tun);
    sg_QNBase.Tun = nullptr;
}

int StartTimers(RunState *St)
{
    int ret = QN_TimerInit(&St->FirewallTimer, _QN_FirewallMonitorTimer, QN_TIMER_TYPE_LOOP, 0);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create firewall monitor timer: %s (%d).\n", strerror(-ret), ret);
        return ret;
    }
    St->FirewallTimerUp = true;
    ret = QN_TimerInit(&St->RpFilterTimer, _QN_RpFilterMonitorFunc, QN_TIMER_TYPE_LOOP, 0);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create rp_filter monitor timer: %s (%d).\n", strerror(-ret), ret);
        return ret;
    }
    St->RpFilterTimerUp = true;
    QN_FileLog("<Info>firewall monitor timer init successed\n");
    ret = QN_TimerMod(&St->FirewallTimer, kFirewallPeriodSec, 0);
    if (ret != 0) {
        QN_FileLog("<Error>failed to modify firewall monitor timer: %s (%d).\n", strerror(-ret), ret);
        return ret;
    }
    ret = QN_TimerMod(&St->RpFilterTimer, kRpFilterPeriodSec, 0);
    if (ret != 0) {
        QN_FileLog("<Error>failed to modify rp_filter monitor timer: %s (%d).\n", strerror(-ret), ret);
        return ret;
    }
    return 0;
}

} // namespace

void _QN_RpFilterMonitorFunc(QN_TIMER_S *Timer)
{
    (void)Timer;
    // The slash form, which also names a device whose name holds a dot.
    const std::string key = std::string("net/ipv4/conf/") + QN_TunName() + "/rp_filter";
    QN_RUN_CMD_OPTS opts = {5000, FALSE, TRUE};
    QN_RUN_CMD_RESULT res;
    QN_RunCmdVec({"sysctl", key}, &opts, &res);
    if (res.SpawnErr != 0) {
        QN_FileLog("<Error>Execute command\"sysctl %s\" failed(%d): %s\n", key.c_str(), -res.SpawnErr,
                   strerror(res.SpawnErr));
        return;
    }
    for (const std::string &line : QN_RunCmdSplitLines(res.Output)) {
        if (line.find("rp_filter = 2") == std::string::npos && line.find("rp_filter = 1") == std::string::npos)
            continue;
        QN_FileLog("<Warn>Detected that rp_filter is turned on\n");
        int st = QN_RunArgv({"sysctl", "-w", key + "=0"});
        if (st != 0)
            QN_FileLog("<Error>Failed to close rp_filter of %s, ret: %d\n", QN_TunName(), st);
        break;
    }
}

void _QNEnv_SockEventCallback(int Kind, const char *DiscCmd)
{
    if (Kind != 1 || DiscCmd == nullptr || DiscCmd[0] == '\0')
        return;
    QN_FileLog("<Info>invoke disc-cmd: %s\n", DiscCmd);
    // The stored command is split into words and run without a shell; shell syntax is refused.
    std::vector<std::string> words;
    int st = -1;
    if (QN_RunCmdSplitWords(DiscCmd, &words))
        st = QN_RunArgv(words);
    if (st != 0)
        QN_FileLog("<Error>failed to invoke disc-cmd: (%d): %s\n", st, DiscCmd);
}

int _QNEnv_RunDatapath(QN_SERVICE_ARGS *Args)
{
    // Every thread: the packet threads started with the datapath run beside this one.
    if (int err = QNEnv_SetProcessPriority(kPriority); err != 0) {
        QN_FileLog("<Warn>cannot raise the process priority: %s (%d).\n", strerror(err), err);
    }
    RunState st;
    int ret = 0;

    QNEnv_IptSetup(Args->TunName, Args->BypassMark, FALSE);
    if (QNEnv_IptSetup(Args->TunName, Args->BypassMark, TRUE) != 0) {
        QN_FileLog("<Error>failed to setup initial iptables rules.\n");
        RunCleanup(Args, &st);
        return -ENOEXEC;
    }
    ret = QNEnv_SysCtlCreate(&st.SysCtl);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create sysctl monitor: %s (%d).\n", strerror(ret), ret);
        RunCleanup(Args, &st);
        return ret;
    }
    ret = QNEnv_TunCreate(Args->TunName, &sg_QNBase.Tun);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create TUN interface: %s (%d).\n", strerror(ret), ret);
        RunCleanup(Args, &st);
        return ret;
    }
    QN_TunFdSet(sg_QNBase.Tun);
    ret = QNEnv_NfqCreate(Args->NfqBase, Args->BypassMark, &sg_QNBase.Nfq);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create NFQUEUE: %s (%d).\n", strerror(ret), ret);
        RunCleanup(Args, &st);
        return ret;
    }
    if (!Args->WanIfByConf) {
        ret = QNEnv_IntfNotifyCreate(&sg_QNBase.IntfNotify);
        if (ret != 0) {
            QN_FileLog("<Error>failed to create network notification: %s (%d).\n", strerror(ret), ret);
            RunCleanup(Args, &st);
            return ret;
        }
        UpdateQueuesFromInterfaces();
    }
    ret = StartTimers(&st);
    if (ret != 0) {
        RunCleanup(Args, &st);
        return ret;
    }
    // Traffic bypasses the datapath until the agent reports the end of its full configuration.
    QNEnv_BypassDpIptSetup(TRUE);

    struct pollfd fds[kPollRoom];
    fds[0] = {QNEnv_NfqFd(sg_QNBase.Nfq), POLLIN, 0};
    fds[1] = {QNEnv_IntfNotifyFd(sg_QNBase.IntfNotify), POLLIN, 0};
    fds[2] = {QNEnv_SysCtlFd(st.SysCtl), POLLIN, 0};
    QN_FileLog("<Info>Datapath start to run\n");

    for (;;) {
        for (int i = 0; i < kPollFixed; i++)
            fds[i].revents = 0;
        // Rebuilt on every round: it also closes the control connections past their time-out.
        int ctrlNum = QN_BaseCfgSockInitPollFds(fds + kPollFixed, kCtrlPollRoom);
        int ready = poll(fds, static_cast<nfds_t>(kPollFixed + ctrlNum), QN_BaseCfgSockPollTimeoutMs(-1));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            ret = errno;
            QN_FileLog("<Error>poll failed.");
            break;
        }
        if (ready == 0)
            continue;
        if (fds[0].revents != 0) {
            ServeNfq(fds[0]);
            ready--;
        }
        if (fds[1].revents != 0) {
            ready--;
            if (sg_QNBase.IntfNotify != nullptr && QNEnv_IntfNotifyIsChanged(sg_QNBase.IntfNotify)) {
                UpdateQueuesFromInterfaces();
                if (QN_SendIntfNotifyToAgent() >= 0)
                    QN_FileLog("<Info>Send interface notify to agent successfully\n");
                else
                    QN_FileLog("<Warn>Send interface notify to agent failed\n");
            }
        }
        if (fds[2].revents != 0) {
            ready--;
            if ((fds[2].revents & POLLIN) != 0)
                QNEnv_SysCtlHandleEvents(st.SysCtl);
        }
        if (ready > 0 && ctrlNum > 0) {
            int left = QN_BaseCfgSockProcessPollFds(fds + kPollFixed, ctrlNum, ready);
            if (left == -1) {
                ret = kQuitResult;
                break;
            }
        }
    }
    RunCleanup(Args, &st);
    return ret;
}

int QN_CreateDatapathProcess(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf, pid_t *Pid)
{
    pid_t pid = QNEnv_ForkWorker("datapath");
    if (pid < 0)
        return pid;
    if (pid > 0) {
        if (Pid != nullptr)
            *Pid = pid;
        return 0;
    }

    char pcapRoot[kPathMax];
    int n = snprintf(pcapRoot, sizeof(pcapRoot), "%s/orvex/log", Args->WorkPath);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(pcapRoot)) {
        QN_FileLog("<Error>pcap root path is too long\n");
        return -EOVERFLOW;
    }
    int ret = QN_NetIoPcapDirRootSet(pcapRoot, static_cast<uint32_t>(n));
    if (ret != 0) {
        QN_FileLog("<Error>QN_NetIoPcapDirRootSet failed(ret: %d)\n", ret);
        return ret;
    }
    bool fileLog = false;
    if (FileLogConf != nullptr) {
        ret = _QN_InitFileLog(FileLogConf, QN_DATAPATH_LOG_NAME);
        if (ret != 0) {
            // The daemon says it in its log, from the exit status: a second writer of the
            // daemon's file would rotate it at the wrong size and lose the daemon's lines.
            return QN_DATAPATH_RESULT_NO_LOG;
        }
        fileLog = true;
    }
    _QNEnv_SetSignalHandler();
    QNEnv_SetProcName(Args->ProcName, QN_DATAPATH_PROC_NAME);

    ret = QN_TimerModuleInit(nullptr);
    if (ret != 0) {
        QN_FileLog("<Error>QN_TimerModuleInit failed(%d): %s\n", ret, strerror(-ret));
    } else {
        ret = QN_BaseCfgSockServerCreate(QN_UDS_ID_DATAPATH);
        uid_t holder = static_cast<uid_t>(-1);
        if (ret == EADDRINUSE && QN_BaseCfgSockHolder(QN_UDS_ID_DATAPATH, &holder) == 0) {
            QN_FileLog("<Error>failed to create UDS server: '%s' is held by uid %d.\n",
                       QN_BaseCfgSockName(QN_UDS_ID_DATAPATH), static_cast<int>(holder));
        } else if (ret != 0) {
            QN_FileLog("<Error>failed to create UDS server: %s (%d).\n", strerror(ret), ret);
        } else {
            QN_BaseCfgSockServerSetCallback(_QNEnv_SockEventCallback);
            ret = QN_PacketDatapathInit();
            if (ret < 0) {
                QN_FileLog("<Error>QN_PacketDatapathInit failed.\n");
            } else {
                ret = _QNEnv_RunDatapath(Args);
                QN_FileLog("<Info>Datapath exited (%d)\n", ret);
                QN_PacketDatapathRelease();
            }
            DestroyTun();
            QN_BaseCfgSockServerDestroy();
        }
        QN_TimerModuleExit();
    }
    if (fileLog)
        QN_FileLogRelease();
    return ret;
}
