#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/Client/comm_client.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/core/agent_login.h"
#include "cpe-agent/src/core/agent_msg_worker.h"
#include "cpe-agent/src/core/agent_notify.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "cpe-agent/src/modules/accessname/access_name_services.h"
#include "cpe-agent/src/modules/accessname/quiltnetAgentAcsNameConfAndStrTrans.h"
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"
#include "cpe-agent/src/modules/keymanagement/qnCtrlKMKeyInfoMana.h"
#include "cpe-agent/src/quiltnetAgentEngineParam.h"
#include "cpe-agent/src/quiltnetAgentProbeCMngr.h"
#include "cpe-agent/src/modules/lanwan/lan_wan_services.h"
#include "cpe-agent/src/modules/policy/policy_rule_services.h"
#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"
#include "cpe-agent/src/modules/probeclient/probe_services.h"
#include "cpe-agent/src/modules/stats/quiltnetAgentAudit.h"
#include "cpe-agent/src/modules/stats/stats_report_services.h"
#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "cpe-agent/src/services/base_conf.h"
#include "cpe-agent/src/services/mobile_wan.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_init.h"
#include "librtc/rtc_netlink_monitor.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_log_mask.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_fork.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/linux-uspace/qn_timer.h"

QN_EVENT_T g_MainEvent;
std::atomic<uint32_t> s_InitMsgClientModule{0};

namespace {

constexpr const char kAgent[] = QN_AGENT_NAME;

// The agent's pid file: root's, 0600, never through a link. A lock can be taken on any open
// descriptor, read-only ones included, so no other user may open the file at all: one that could
// would hold the single-instance lock and keep the agent from starting. It lies in the desktop
// user's folder: anything else found at its name (a link, a FIFO, another user's file, a second
// name of a file of root's) is refused with its reason in *Why, and never waited on, written or
// locked. A file left 0644 by an earlier version is made 0600 before its lock is tested.
int OpenPidFile(const char *Path, int *Fd, const char **Why)
{
    *Fd = open(Path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (*Fd < 0) {
        int err = errno;
        *Why = err == ELOOP ? "is a symbolic link" : "cannot be opened";
        return -err;
    }
    struct stat st;
    const char *why = nullptr;
    if (fstat(*Fd, &st) != 0)
        why = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        why = "is not a regular file";
    else if (st.st_uid != geteuid())
        why = "is not owned by root";
    else if (st.st_nlink != 1)
        why = "has more than one link";
    else if ((st.st_mode & 07777) != 0600 && fchmod(*Fd, 0600) != 0)
        why = "cannot be made private";
    if (why != nullptr) {
        close(*Fd);
        *Fd = -1;
        *Why = why;
        return -EPERM;
    }
    return 0;
}

// Whoever only asks whether an agent runs (QN_IsAgentRunning, the command forwarder of the
// daemon and of the datapath's interface notice) takes the lock for a moment: met then, the lock
// is no running agent. It is tested again for a while before the entry takes it for one.
int SettledLock(int Fd)
{
    constexpr int kTries = 20;
    constexpr useconds_t kPauseUs = 10 * 1000;
    int lock = QN_IsAlreadyRunning(Fd);
    for (int i = 0; lock == 1 && i < kTries; i++) {
        usleep(kPauseUs);
        lock = QN_IsAlreadyRunning(Fd);
    }
    return lock;
}

int BaseConfigure(void)
{
    const char *conf = QN_AgentPathBaseConf();
    const char *bak = QN_AgentPathBaseConfbak();
    int ret = QN_PlatformGetBasicConf(conf);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "try to use zovorivu.conf.bak\n");
        ret = QN_PlatformGetBasicConf(bak);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "config file %s error\n", conf);
            return ret;
        }
        if (QN_FileCopy(bak, conf) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "File copy %s failed\n", conf);
        return 0;
    }
    if (QN_FileCopy(conf, bak) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "File copy %s failed\n", conf);
    return 0;
}

void LoadEngineConf(void)
{
    const char *path = QN_AgentPathEngineConf();
    if (QN_LoadEngineConf(path) == 0)
        return;
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "load engine conf failed!\n");
    const char *def = QN_AGENT_DEFAULT_ENGINE_CONF_PATH;
    if (QN_FileCopy(def, path) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Copy file from %s to %s failed\n", def, path);
        return;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Load engine.conf again after it has been copied from default engine conf\n");
    if (QN_LoadEngineConf(path) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "load default engine conf failed also!\n");
}

// Steps 4 to 22 of the process start-up; the caller runs the exit path whatever this returns.
int32_t ProcessStart(void)
{
    int32_t ret = QN_RTCInit(nullptr);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCInit failed ret : %d\n", ret);
        return ret;
    }
    QN_SetAgentOomScoreAdj(0);
    ret = QN_AddLanToLocalDefaultPolicy();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s lan to local default policy set failed\n", kAgent);
        return ret;
    }
    {
        std::string why;
        ret = QN_AgentIpFilterConfigWhy(&why);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config filter failed(%d:%s)\n", -ret, strerror(-ret));
            // One line in the service's log says what to mend; the daemon waits for the next start.
            QN_FileLog("<Error>configuration refused: %s: %s\n", QN_AgentPathFilterConf(), why.c_str());
            return QN_AGENT_RESULT_CONF_REFUSED;
        }
    }
    {
        std::string reg(24576, '\0');
        if (QN_GetAgentRegFilePath(&reg[0], reg.size()) == 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Agent reg file path %s\n", reg.c_str());
    }
    ret = QN_AgentLoadVersion();
    if (ret == -1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_SetRPMVersion error\n");
        return ret;
    }
    QN_AgentVersionDump(QN_DumpInfo);
    ret = QN_EventInit(&g_MainEvent);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "init event base error\n");
        return ret;
    }
    ret = QN_CmdLineServerInit(&g_MainEvent);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s QN_CmdLineServerInit failed.\n", kAgent);
        return ret;
    }
    QN_AgentSetCmdLineOps();
    QN_AgentInitCsvrRedundancy();
    if (QN_LoadModConfigParam() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Load ModConfig failed.\n");
    ret = BaseConfigure();
    if (ret != 0)
        return ret;
    ret = QN_AccessListInit();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Access list init failed\n");
        return ret;
    }
    ret = QN_AgentInitAces2Csvr();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_PrepareAces2CommuServer failed, ret = %d\n", ret);
        return 0;
    }
    ret = QN_AgentInit();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s initialization failed.\n", kAgent);
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s initialization success.\n", kAgent);
    struct timeval tick = {3, 0};
    ret = QN_EventPersistAdd(&g_MainEvent, -1, _QN_OnTimer, &tick);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s event add failed.\n", kAgent);
        return ret;
    }
    QN_AgentErrCheckEventAdd(&g_MainEvent);
    QN_AgentHeathMonitorRegister("main", 60);
    QN_AgentHealthMonitorStart();
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s QN_EventRun start.\n", kAgent);
    QN_EventRun(&g_MainEvent);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s QN_EventRun exit.\n", kAgent);
    QN_CmdLineServerRelease(&g_MainEvent);
    QN_EventExit(&g_MainEvent);
    return 0;
}

// The words after the first, as one request to the agent that holds the pid-file lock.
void SendToRunningAgent(int32_t argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        QN_AgentUsage();
        return;
    }
    QN_CmdLineClientInit();
    if (argc == 2)
        QN_AgentRunningArg2(argv[1]);
    else if (argc == 3)
        QN_AgentRunningArg3(argv[1], argv[2]);
    else
        QN_AgentRunningArg4(argv[1], argv[2], argv[3]);
    QN_CmdLineClientRelease();
}

} // namespace

int32_t QN_AgentCmdSend(int32_t argc, char **argv)
{
    if (argc <= 1 || argv == nullptr) {
        QN_AgentUsage();
        return 0;
    }
    int fd = -1;
    const char *why = "";
    if (OpenPidFile(QN_AgentPathPidFile(), &fd, &why) != 0)
        return -ESRCH;
    // The lock is only tested: taken here (no agent runs), it goes with the close, and the
    // pid file is left as it was.
    const int lock = QN_IsAlreadyRunning(fd);
    close(fd);
    if (lock != 1)
        return -ESRCH;
    SendToRunningAgent(argc, argv);
    return 0;
}

int32_t QN_AgentModulueInit(int32_t argc, char **argv)
{
    int32_t result = 0;
    int fd = -1;
    const char *why = "";
    bool teardown = true;
    if (argc <= 1 || argv == nullptr) {
        QN_AgentUsage();
        teardown = false;
    } else if ((result = OpenPidFile(QN_AgentPathPidFile(), &fd, &why)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "pid file %s refused: %s; agent not started\n", QN_AgentPathPidFile(), why);
    } else {
        int lock = SettledLock(fd);
        if (lock < 0) {
            result = -1;
        } else if (lock == 1) {
            teardown = false;
            SendToRunningAgent(argc, argv);
        } else if (QN_SetPid(fd) != 0) {
            result = -1;
        } else if (argc != 2) {
            QN_AgentUsage();
            teardown = false;
        } else if ((result = QN_AgentNoRunArg2(argv[1])) != 0) {
            teardown = false;
        } else {
            signal(SIGPIPE, SIG_IGN);
            result = QN_AgentTirdLibInit();
            if (result != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AgentTirdLibInit failed ret : %d\n", result);
            } else if ((result = QN_AgentMemModuleRegister()) == 0) {
                result = ProcessStart();
            }
        }
    }
    QN_AgentHeathMonitorUnRegister();
    if (fd >= 0)
        close(fd);
    if (teardown) {
        QN_AgentExit();
        QN_AgentTirdLibExit();
    }
    return result;
}

int32_t QN_AgentInit(void)
{
    QN_AgentWire();
    QN_InitStatus();
    QN_AgentHealthMonitorInit();
    int32_t ret = QN_CommClientModuleInit();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_CommClientModuleInit failed\n");
        return ret;
    }
    s_InitMsgClientModule.store(1);
    ret = QN_AgentInitWorker();
    if (ret != 0)
        return ret;
    if (!QN_AgentIsDpHealth()) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AgentIsDpHealth() is FALSE\n");
        return -1;
    }
    if (QN_IsPersistentConfEnable()) {
        ret = QN_SqliteSetDbPath(QN_AgentPathPersistentDbConf(), QN_AgentPathBackUpPersistentDbConf());
        if (ret == 0)
            ret = QN_SqliteSetPeerNetDbPath(QN_AgentPathPeerNetPersistentDbConf(),
                                            QN_AgentPathBackUpPeerNetPersistentDbConf());
        if (ret == 0 && QN_CheckAndDelPersistentConf() == 1) {
            ret = QN_SqliteSetDbPath(QN_AgentPathPersistentDbConf(), QN_AgentPathBackUpPersistentDbConf());
            if (ret == 0)
                ret = QN_SqliteSetPeerNetDbPath(QN_AgentPathPeerNetPersistentDbConf(),
                                                QN_AgentPathBackUpPeerNetPersistentDbConf());
        }
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set sqlite db path failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    // A device id the datapath did not take is worth a warning, not the loss of every module
    // after it: start-up goes on.
    if (QN_AgentSetLocalDeviceId() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set local device id to datapath failed\n");
    if (QN_AgentInitShaper() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Init shaper failed\n");
    ret = QN_PlatformPersisentSetting();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s: librtc %s exec error , error = %d\n", "QN_AgentInit", "QN_RTCWanAdd",
                     ret);
        return ret;
    }
    ret = QN_StatsReportInit();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create stat report thread failed, error = %d.\n", ret);
        return ret;
    }
    LoadEngineConf();
    if (QN_SetEngineParam() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Config engine param failed!\n");
    ret = QN_TimerModuleInit(nullptr);
    if (ret != 0)
        return ret;
    ret = QN_AgentLanInit();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init lan conf failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    ret = QN_SiteSubnetInit();
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_LanSubnetInit failed!\n");
        return ret;
    }
    if (QNCtrl_KMKeyInfoInit() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Init KMKeyInfo failed\n");
    QN_FullConfigCtrlInit();
    if ((ret = QN_StartProbeClientThread()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "[TERM] start trans msg thread failed\n");
        return ret;
    }
    if ((ret = QN_ProbeTcpingReplyModuleInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to init tcping reply thread!\n");
        return ret;
    }
    if ((ret = QNCtrl_ProbeClientInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to init internal probe client!\n");
        return ret;
    }
    if ((ret = QN_PrbCMngrInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to init agent probe client manager!\n");
        return ret;
    }
    if ((ret = QNCtrl_PolicyProbeInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to QNCtrl_PolicyProbeInit!\n");
        return ret;
    }
    if (QN_IsPersistentConfEnable() && QN_AgentRecoverDbPersistentConf() != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Recover persistent conf from database failed\n");
    if ((ret = QN_CommuServerInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init policy to commuServer failed, ret = %d\n", ret);
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Start commuClient.\n");
    if ((ret = QN_CommClientModuleStart()) != 0)
        return ret;
    if ((ret = QN_AgentMsgWorkerInit(1)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to QN_AgentMsgWorkerInit!\n");
        return ret;
    }
    return 0;
}

QN_ERR_T QN_AgentTirdLibInit(void)
{
    QN_ERR_T ret = QN_AresGlobalInit();
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_AresGlobalInit() error, ret %d\n", ret);
        return ret;
    }
    QN_OpensslGlobalInit();
    QN_CurlGlobalInit();
    ret = QN_EventGlobalInit();
    if (ret < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_EventGlobalInit error\n");
        return ret;
    }
    return QN_ProtobufGlobalInit();
}

void QN_AgentTirdLibExit(void)
{
    QN_EventGlobalExit();
    QN_CurlGlobalExit();
    QN_OpensslGlobalExit();
    QN_AresGlobalExit();
}

int32_t QN_AgentInitWorker(void)
{
    if (QN_CWThreadConnNetlink() != 0) {
        QN_RTCMonitorUninit();
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "create Conn_Netlink thread failed.\n");
        return -1;
    }
    return 0;
}

void QN_CommuClientCallBack(const QN_CONNECTION_STATUS TcpStatus)
{
    switch (TcpStatus) {
    case QN_TCP_CONNECTED:
        // The silence count has been climbing while there was no connection: the controller
        // gets its periods to answer this login from now on, not what was left of them.
        QN_ClearAgentTimeOuts();
        QN_SetAgentStatus(QN_AGENT_STATUS_LOGIN);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Tcp connect, status move to login\n");
        QN_DeleteMatchMsgNode(0, 401);
        // A login that went out on the connection that just ended does not count as sent on this
        // one: else a reconnect within 2 s of it leaves the new connection without a login until
        // the status tick's schedule comes round again.
        _QN_LoginResetTimeGuard();
        if (QN_SendLogin() < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send login msg failed\n");
        break;
    case QN_TCP_DISCONNECTED:
        if (QN_GetAgentStatus() != QN_AGENT_STATUS_BACKUP) {
            QN_SetAgentStatus(QN_AGENT_STATUS_PENDING);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Tcp disconnect, status move to pending\n");
        }
        QN_AgentSetConnectOrchFlag(FALSE);
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Tcp status (%d) is unknown\n", static_cast<int>(TcpStatus));
        break;
    }
}

QN_ERR_T QN_AgentErrCheckEventAdd(QN_EVENT_T *AgentMainEvent)
{
    return QN_IsEventInited(AgentMainEvent) ? 0 : -EINVAL;
}

void QN_AgentSetDbTransOps(void)
{
    QN_DATA_CONTENT_TRANS_OP ops;
    memset(&ops, 0, sizeof(ops));
    ops.AcsNameStrToConf = QN_AgentAcsNameJsonStrToConf;
    QN_SetDbDataTransOp(&ops);
}

void QN_AgentDataTransJsonStrFree(void *Ptr)
{
    QN_AgentMemFree(Ptr);
}

void _QN_OnTimer(evutil_socket_t, short, void *)
{
    QN_AgentHeathMonitorCleanTimeCount();
    if (QN_AgentSendStatus() < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send status failed\n");
    QN_CleanTimeoutMsg(120);
}

void QN_AgentExit(void)
{
    // The threads that end on their own go first, each cut and joined: they use what the steps
    // below tear down (the message queue, the memory module, libcurl, the store, the access
    // names, the policy probes).
    QN_AgentDiagnoseExit();
    QN_AccessUnitDownloadsStop(FALSE);
    QN_IpDetectStop(FALSE);
    QN_StatsReportRelease();
    QNCtrl_KMKeyInfoRelease();
    QNCtrl_PolicyProbeExit();
    QN_SiteSubnetRelease();
    QN_ReleaseAccessAuditList();
    QN_StopProbeClientThread();
    QN_ProbeTcpingReplyModuleExit();
    QN_PrbCMngrExit();
    QNCtrl_ProbeClientExit();
    QN_TimerModuleExit();
    QN_AgentMsgWorkerUninit();
    QN_AccessListExit();
    QN_CommuServerExit();
    if (s_InitMsgClientModule.load() != 0)
        QN_CommClientModuleExit();
    QN_AgentLanExit();
    QN_ConfigToolStop();
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s (version: %s, git: %s) exit.\n", kAgent, QN_AGENT_VERSION_TEXT,
                 QN_BuildRevision());
    QN_RTCExit();
    QN_AgentMemModuleUnregister();
}

int QN_IsAgentRunning(void)
{
    const char *path = QN_AgentPathPidFile();
    if (path == nullptr || path[0] == '\0')
        return FALSE;
    int fd = -1;
    const char *why = nullptr;
    if (OpenPidFile(path, &fd, &why) != 0)
        return FALSE;
    int running = QN_IsAlreadyRunning(fd) == 1 ? TRUE : FALSE;
    close(fd);
    return running;
}

int32_t QN_CmdExec(char *Cmd)
{
    char masked[512] = {};
    QN_SafeStrFuzzy(masked, sizeof(masked), Cmd);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "%s\n", masked);
    // No shell runs here: the commands handed to this function are logged only.
    return 0;
}

QN_ERR_T QN_VpnCmdExec(uint32_t, const char *CmdFormat, ...)
{
    char cmd[2048] = {};
    va_list ap;
    va_start(ap, CmdFormat);
    int n = vsnprintf(cmd, sizeof(cmd), CmdFormat, ap);
    va_end(ap);
    if (n < 0 || n > 2047) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to print to buffer due to not enough space: %s, ret = %d.\n", cmd, n);
        return -EOVERFLOW;
    }
    int32_t ret = QN_CmdExec(cmd);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to exec cmd '%s'\n", cmd);
    return ret;
}

void QN_RegSignal(int32_t Sig, void (*Handler)(int, siginfo_t *, void *))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sa.sa_sigaction = Handler;
    sigaction(Sig, &sa, nullptr);
}

void QN_MakeAgentDeamon(void)
{
    // The child goes on as the agent: nothing of RCU may wait in it for the parent's threads.
    // When the fork is refused or fails, the agent stays in the foreground.
    pid_t pid = QN_ForkProcess();
    if (pid > 0)
        _exit(0);
    if (pid == 0)
        setsid();
}
