#include "service/service_daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "service/agent_launcher.h"
#include "service/child_backoff.h"
#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/agent_platform.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpFilter.h"
#include "service/ctrl_sock.h"
#include "service/datapath_process.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "service/proc_env.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/common/text_escape.h"
#include "tessel/linux-uspace/qn_socket.h"
#include "service/vpn_service.h"

namespace {

QN_MOBILE_DEV_INFO gs_MobileDevInfo;
int32_t gs_DatapathStarted = 0;
// Set by "exit" once the children are gone and the host has its settings back.
bool gs_HostHandedBack = false;
uint32_t retryCnt = 0;
uint32_t uiRetryCnt = 0;
QN_CHILD_BACKOFF s_DatapathBackoff = {};
QN_CHILD_BACKOFF s_AgentBackoff = {};
// Set while supervision itself restarts a child: a start a client asks for begins afresh.
bool s_Supervising = false;

constexpr const char *kCmdStart = "start";

uint64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}
constexpr size_t kCmdStartLen = 5;
constexpr int kPollRoom = 5;
constexpr int kStopWaitMs = 10000;
// The client waits QN_SERVICE_CLIENT_TIMEOUT_MS: a stop of a hung datapath answers well before.
constexpr int kStopQuitMs = 5000;
constexpr int kRecoverWaitMs = 2000;

// Whether supervision may start the ended child now; a child that keeps ending soon after its
// start waits longer each time, and the wait is logged once per end.
bool StartDue(QN_CHILD_BACKOFF *B, const char *Name)
{
    uint32_t ends = 0, wait = 0;
    bool due = QN_ChildBackoffDue(B, &ends, &wait);
    if (ends > 1)
        QN_FileLog("<Warn>%s process ended %u times in a row soon after its start: next start in %u s\n", Name, ends,
                   (wait + 1) * (QN_SERVICE_TICK_MS / 1000));
    return due;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next white-space separated word of *Pos into Out (cut to Size - 1); false when there is
// none, or when it did not fit.
bool NextWord(const char **Pos, char *Out, size_t Size, bool *Present)
{
    const char *p = *Pos;
    while (*p != '\0' && IsSpace(*p))
        p++;
    const char *start = p;
    while (*p != '\0' && !IsSpace(*p))
        p++;
    *Pos = p;
    size_t len = static_cast<size_t>(p - start);
    *Present = len > 0;
    if (len == 0 || len >= Size)
        return false;
    memcpy(Out, start, len);
    Out[len] = '\0';
    return true;
}

// The name of a command text: up to its first "=".
std::string CmdName(const char *Cmd)
{
    const char *eq = strchr(Cmd, '=');
    return eq != nullptr ? std::string(Cmd, static_cast<size_t>(eq - Cmd)) : std::string(Cmd);
}

// What a start needs before it forks the datapath: the GUI's socket (unless the debug marker
// silences the GUI) and the datapath's control socket name free (anyone may take an abstract
// name first). 0, or the error the client gets with a line that says why.
int StartPreconditions(void)
{
    int ret = QN_LinuxVpnServiceReachable();
    if (ret != 0) {
        QN_FileLog("<Error>the GUI socket %s is missing: %s (%d).\n", QN_LinuxVpnServiceSockAddrGet(), strerror(-ret),
                   -ret);
        QN_BaseCfgSockReplyText("the GUI socket %s is missing (%s): start the GUI first\n",
                                QN_LinuxVpnServiceSockAddrGet(), strerror(-ret));
        return ret;
    }
    uid_t holder = static_cast<uid_t>(-1);
    if (QN_BaseCfgSockHolder(QN_UDS_ID_DATAPATH, &holder) == 0) {
        QN_FileLog("<Error>the datapath's control socket '%s' is held by uid %d: datapath not started.\n",
                   QN_BaseCfgSockName(QN_UDS_ID_DATAPATH), static_cast<int>(holder));
        QN_BaseCfgSockReplyText("the datapath's control socket '%s' is held by uid %d\n",
                                QN_BaseCfgSockName(QN_UDS_ID_DATAPATH), static_cast<int>(holder));
        return -EADDRINUSE;
    }
    return 0;
}

// The agent refuses to start on a filter file it cannot take; the same reader runs here first,
// without sending, so "start" answers the reason instead of a start that cannot last.
int CheckFilterConf(const QN_SERVICE_ARGS *Args)
{
    std::string path = std::string(Args->WorkPath) + "/filterConfig.conf";
    QnIpFilterRecords filter;
    std::string why;
    int ret = QN_AgentIpFilterRead(path.c_str(), &filter, &why);
    if (ret != 0) {
        QN_FileLog("<Error>configuration refused: %s: %s\n", path.c_str(), why.c_str());
        QN_BaseCfgSockReplyText("configuration refused: %s: %s\n", path.c_str(), why.c_str());
    }
    return ret;
}

// The serial number, token and domains of a start text into Info: 0 (Given false for a text
// without words), or -ENOBUFS with the reason logged.
int ParseMobileDevInfo(const char *Text, QN_MOBILE_DEV_INFO *Info, bool *Given)
{
    const char *p = Text;
    bool present = false;
    *Given = false;
    if (p != nullptr)
        while (*p != '\0' && IsSpace(*p))
            p++;
    if (p == nullptr || *p == '\0')
        return 0;
    *Given = true;
    memset(Info, 0, sizeof(*Info));
    if (!NextWord(&p, Info->Sn, sizeof(Info->Sn), &present)) {
        QN_FileLog("<Error>failed to save serial number from buffer\n");
        return -ENOBUFS;
    }
    if (!NextWord(&p, Info->Token, sizeof(Info->Token), &present)) {
        QN_FileLog("<Error>failed to save token from buffer\n");
        return -ENOBUFS;
    }
    if (!NextWord(&p, Info->Domains, sizeof(Info->Domains), &present) && present) {
        QN_FileLog("<Warn>failed to save domains from buffer\n");
        return -ENOBUFS;
    }
    return 0;
}

int CmdStart(const char *Cmd, QN_SERVICE_CMD_CTX *Ctx)
{
    int ret = 0;
    {
        // A start whose serial number, token or domains do not fit starts nothing.
        QN_MOBILE_DEV_INFO info;
        bool given = false;
        ret = ParseMobileDevInfo(Cmd + kCmdStartLen, &info, &given);
        memset(&info, 0, sizeof(info));
        if (ret != 0) {
            QN_BaseCfgSockReplyText("the serial number (255), token (127) or domains (1023) are too long\n");
            return ret;
        }
    }
    if (!s_Supervising) {
        s_DatapathBackoff = {};
        s_AgentBackoff = {};
        if (g_QNEnv_Health.AgentPid == 0) {
            ret = CheckFilterConf(Ctx->Args);
            if (ret != 0)
                return ret;
        }
        g_QNEnv_Health.AgentRefused = 0;
    }
    // Workers that have just ended are reaped first, so they are started again now.
    QNEnv_HealthSignalHandler(SIGCHLD, nullptr, nullptr);
    if (g_QNEnv_Health.DatapathPid == 0) {
        QN_FileLog("<Info>start datapath process...\n");
        ret = StartPreconditions();
        if (ret != 0)
            return ret;
        ret = _QN_SetDataPathServerPort();
        if (ret != 0) {
            QN_FileLog("<Error>find available port failed, _QN_SetDataPathServerPort ret=(%d)\n", ret);
            QN_BaseCfgSockReplyText("no free loopback port for the datapath's channels\n");
            return ret;
        }
        uint16_t confPort = 0, notifyPort = 0;
        QN_DispatchGetServerPort(&confPort, &notifyPort);
        QN_LinuxVpnServiceSendDispatchConfPort(confPort);
        QNEnv_HealthRecordEarlier();
        pid_t pid = 0;
        const pid_t self = getpid();
        ret = QN_CreateDatapathProcess(Ctx->Args, Ctx->FileLogConf, &pid);
        // The child returns here only to end: it never goes back into the daemon's loop.
        if (getpid() != self) {
            QN_FileLog("<Info>datapath process exited\n");
            // A datapath that could not run ends non-zero.
            _exit(ret == 0 || ret == QN_DATAPATH_RESULT_QUIT ? 0
                  : ret == QN_DATAPATH_RESULT_NO_LOG         ? QN_DATAPATH_EXIT_NO_LOG
                                                             : 1);
        }
        if (ret != 0) {
            QN_FileLog("<Error>failed to create datapath process: %d\n", ret);
            return ret;
        }
        g_QNEnv_Health.DatapathPid = static_cast<int32_t>(pid);
        __atomic_store_n(&g_QNEnv_Health.DatapathExited, 0, __ATOMIC_SEQ_CST);
        gs_DatapathStarted = 1;
        QN_ChildBackoffStarted(&s_DatapathBackoff);
    }
    if (g_QNEnv_Health.AgentPid == 0) {
        _QN_LinuxAgentSaveMobileDevInfo(Cmd + kCmdStartLen);
        QN_FileLog("<Info>start agent process...\n");
        const pid_t self = getpid();
        ret = QN_CreateAgentProcess(Ctx->Args, Ctx->FileLogConf);
        if (getpid() != self) {
            QN_FileLog("<Info>agent process exited\n");
            _exit(ret == QN_AGENT_RESULT_CONF_REFUSED ? QN_AGENT_RESULT_CONF_REFUSED : 0);
        }
        if (ret != 0) {
            QN_FileLog("<Error>failed to create agent process: %d\n", ret);
            return ret;
        }
        g_QNEnv_Health.AgentPid = static_cast<int32_t>(QN_AgentPid());
        g_QNEnv_Health.AgentExited = 0;
        QN_ChildBackoffStarted(&s_AgentBackoff);
    }
    return ret;
}

// Waits (at most Ms) until the agent, and with Datapath also the datapath, has been reaped.
void WaitChildrenGone(bool Datapath, int Ms)
{
    for (int waited = 0; waited < Ms; waited += 100) {
        if (g_QNEnv_Health.AgentPid <= 0 && (!Datapath || g_QNEnv_Health.DatapathPid <= 0))
            return;
        QNEnv_HealthWaitChildren(100);
    }
}

void CmdStop(void)
{
    if (g_QNEnv_Health.DatapathPid > 0) {
        QN_FileLog("<Info>stop datapath process...\n");
        // A datapath that does not take "quit" in time is killed; its reaping runs the restore
        // step, so its rules, sets and settings go all the same.
        if (_QNEnv_HealthEngineCommand("quit", kStopQuitMs) != 0 && g_QNEnv_Health.DatapathPid > 0) {
            QN_FileLog("<Warn>datapath did not quit within %d ms: killed, its rules and settings removed\n",
                       kStopQuitMs);
            QN_BaseCfgSockReplyText("the datapath did not answer: killed, host restored\n");
            kill(g_QNEnv_Health.DatapathPid, SIGKILL);
        }
        gs_DatapathStarted = 0;
    }
    // Reaping continues while waiting, so a pid is never signalled after it was reaped.
    QNEnv_HealthWaitChildren(1000);
    if (g_QNEnv_Health.AgentPid > 0)
        QN_AgentWorkerDestroy();
    // The answer waits until both are gone, so a "start" right after it starts them anew.
    WaitChildrenGone(true, kStopWaitMs);
}

void Shutdown(QN_SERVICE_ARGS *Args)
{
    QN_FileLog("<Info>service daemon exiting...\n");
    QN_BaseCfgSockServerDestroy();
    if (gs_HostHandedBack && g_QNEnv_Health.DatapathPid <= 0 && g_QNEnv_Health.AgentPid <= 0) {
        QN_FileLog("<Info>service daemon exited\n\n");
        return;
    }
    QNEnv_HealthRestoreSystem(Args);
    QNEnv_HealthSignalHandler(SIGCHLD, nullptr, nullptr);
    if (g_QNEnv_Health.DatapathPid > 0 && !__atomic_load_n(&g_QNEnv_Health.DatapathExited, __ATOMIC_SEQ_CST)) {
        QN_FileLog("<Info>stop datapath process...\n");
        if (QNEnv_HealthCommandEngineToQuit() != 0) {
            if (g_QNEnv_Health.DatapathPid > 0)
                kill(g_QNEnv_Health.DatapathPid, SIGKILL);
            if (!g_QNEnv_Health.AgentExited && g_QNEnv_Health.AgentPid > 0)
                QN_AgentWorkerDestroy();
        }
        // A datapath that does not finish its clean-up within 30 s is killed.
        for (int waited = 0;
             g_QNEnv_Health.DatapathPid > 0 && !__atomic_load_n(&g_QNEnv_Health.DatapathExited, __ATOMIC_SEQ_CST);
             waited++) {
            if (waited == 30)
                kill(g_QNEnv_Health.DatapathPid, SIGKILL);
            QNEnv_HealthWaitChildren(1000);
        }
    }
    if (g_QNEnv_Health.AgentPid > 0 && !g_QNEnv_Health.AgentExited) {
        QN_AgentWorkerDestroy();
        for (int waited = 0; waited < 10 && g_QNEnv_Health.AgentPid > 0; waited++)
            QNEnv_HealthWaitChildren(1000);
    }
    QNEnv_HealthRestoreSystem(Args);
    QNEnv_HealthForgetEarlier(Args);
    QN_FileLog("<Info>service daemon exited\n\n");
}

} // namespace

int _QN_FindAvaliablePort(uint16_t *Port)
{
    if (Port == nullptr)
        return -EINVAL;
    QN_SOCKET sock = QN_INVALID_SOCKET;
    int ret = QN_Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0, &sock);
    if (ret != 0) {
        QN_FileLog("<Error>[%s:%d]Fail to create listening socket! retcode=%d\n", "_QN_FindAvaliablePort", 203, ret);
        return ret;
    }
    // The channel servers listen with SO_REUSEADDR: a port that only closed connections still
    // occupy (TIME_WAIT after a datapath ended) is free for them, so the search counts it free.
    int on = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ret = -EADDRINUSE;
    for (uint32_t port = *Port; port <= 65535; port++) {
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (QN_Bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0) {
            *Port = static_cast<uint16_t>(port);
            ret = 0;
            break;
        }
    }
    QN_SocketClose(sock);
    return ret;
}

int _QN_SetDataPathServerPort(void)
{
    uint16_t confPort = QN_DISPATCH_CONF_PORT_BASE;
    int ret = _QN_FindAvaliablePort(&confPort);
    if (ret != 0) {
        QN_FileLog("<Error>find dispatch configure port failed, _QN_FindAvaliablePort ret=(%d)\n", ret);
        return ret;
    }
    // The second port of a pair lies above the first: none when the first is the last port.
    if (confPort == 65535)
        return -EADDRINUSE;
    uint16_t notifyPort = static_cast<uint16_t>(confPort + 1);
    ret = _QN_FindAvaliablePort(&notifyPort);
    if (ret != 0) {
        QN_FileLog("<Error>find dispatch notify port failed, _QN_FindAvaliablePort ret=(%d)\n", ret);
        return ret;
    }
    uint16_t imcPort = QN_IMC_CONF_PORT_BASE;
    ret = _QN_FindAvaliablePort(&imcPort);
    if (ret != 0) {
        QN_FileLog("<Error>find imc configure port failed, _QN_FindAvaliablePort ret=(%d)\n", ret);
        return ret;
    }
    if (imcPort == 65535)
        return -EADDRINUSE;
    uint16_t reportPort = static_cast<uint16_t>(imcPort + 1);
    ret = _QN_FindAvaliablePort(&reportPort);
    if (ret != 0) {
        QN_FileLog("<Error>find imc report port failed, _QN_FindAvaliablePort ret=(%d)\n", ret);
        return ret;
    }
    QN_FileLog("<Info>_QN_SetDataPathServerPort: dispatch config=%u, notify=%u, imc config=%u, report=%u\n", confPort,
               notifyPort, imcPort, reportPort);
    QN_DispatchSetServerPort(confPort, notifyPort);
    QN_ImcSetServerPort(imcPort, reportPort);
    return 0;
}

int _QN_LinuxAgentSaveMobileDevInfo(const char *Text)
{
    QN_MOBILE_DEV_INFO info;
    bool given = false;
    int ret = ParseMobileDevInfo(Text, &info, &given);
    // A text whose fields do not fit changes nothing: the agent never gets a field cut or cleared.
    if (ret == 0 && given)
        gs_MobileDevInfo = info;
    else if (ret == 0)
        QN_FileLog("<Info>no dev info available in buffer, bypass saving\n");
    memset(&info, 0, sizeof(info));
    return ret;
}

int QN_LinuxAgentGetMobileDevInfo(struct _QN_LINUX_AGENT_PARAMS *Params)
{
    if (Params == nullptr)
        return -EINVAL;
    if (QN_SafeStrCopy(Params->Sn, sizeof(Params->Sn), gs_MobileDevInfo.Sn) >= sizeof(Params->Sn)) {
        QN_FileLog("<Error>failed to get serial number from saved object\n");
        return -ENOBUFS;
    }
    if (QN_SafeStrCopy(Params->Token, sizeof(Params->Token), gs_MobileDevInfo.Token) >= sizeof(Params->Token)) {
        QN_FileLog("<Error>failed to get token from saved object\n");
        return -ENOBUFS;
    }
    if (QN_SafeStrCopy(Params->Domains, sizeof(Params->Domains), gs_MobileDevInfo.Domains) >= sizeof(Params->Domains)) {
        QN_FileLog("<Error>failed to get domains from saved object\n");
        return -ENOBUFS;
    }
    return 0;
}

int _QNEnv_ServiceCommandHandler(const char *Cmd, void *Ctx)
{
    if (Cmd == nullptr || Ctx == nullptr)
        return -EINVAL;
    QN_SERVICE_CMD_CTX *ctx = static_cast<QN_SERVICE_CMD_CTX *>(Ctx);
    if (strncmp(Cmd, kCmdStart, kCmdStartLen) == 0)
        return CmdStart(Cmd, ctx);
    std::string name = CmdName(Cmd);
    if (name == "stop") {
        CmdStop();
        return 0;
    }
    if (name == "exit") {
        // The answer waits until the children are gone, the host has its settings back and
        // the control socket's name is free: a new daemon started right after it finds nothing
        // of this one in its way.
        if (g_QNEnv_Health.DatapathPid > 0 || g_QNEnv_Health.AgentPid > 0)
            CmdStop();
        QNEnv_HealthRestoreSystem(ctx->Args);
        QNEnv_HealthForgetEarlier(ctx->Args);
        QN_BaseCfgSockServerCloseListen();
        // From the answer on, the host may belong to the next daemon: the shutdown leaves it be.
        gs_HostHandedBack = true;
        g_QNEnv_Health.Exit = 1;
        return 0;
    }
    QN_FileLog("<Warn>unsupported command %s\n", QN_TextEscape(name.c_str(), name.size()).c_str());
    return 0;
}

int _QNEnv_ServiceHealthMonitor(QN_SERVICE_CMD_CTX *Ctx)
{
    if (g_QNEnv_Health.DatapathPid <= 0) {
        if (gs_DatapathStarted == 0)
            return 0;
        if (!StartDue(&s_DatapathBackoff, "datapath"))
            return 0;
        gs_DatapathStarted = 0;
        QN_FileLog("<Info>recover datapath process again\n");
        if (g_QNEnv_Health.AgentPid > 0) {
            QN_AgentWorkerDestroy();
            WaitChildrenGone(false, kRecoverWaitMs);
        }
        s_Supervising = true;
        int ret = _QNEnv_ServiceCommandHandler(kCmdStart, Ctx);
        s_Supervising = false;
        if (ret != 0) {
            // Tried again on the next tick; the daemon stays to serve its clients.
            QN_FileLog("<Error>recover datapath process failed (%d), retry on the next tick.\n", ret);
            gs_DatapathStarted = 1;
            // A start that failed counts as an end soon after the start.
            QN_ChildBackoffStarted(&s_DatapathBackoff);
        }
        return 0;
    }
    if (QNEnv_HealthProbeEngine(QN_SERVICE_ENGINE_PROBE_TIMEOUT_MS) != 0) {
        QNEnv_HealthSignalHandler(SIGCHLD, nullptr, nullptr);
        if (g_QNEnv_Health.DatapathPid <= 0)
            return 0;
        if (++retryCnt > QN_SERVICE_ENGINE_PROBE_MAX_FAIL) {
            // A datapath that stopped answering is replaced; the daemon itself goes on.
            QN_FileLog("<Error>engine probe failed %u times consecutively. restart datapath.\n", retryCnt);
            kill(g_QNEnv_Health.DatapathPid, SIGKILL);
            retryCnt = 0;
        }
        return 0;
    }
    retryCnt = 0;
    QN_ChildBackoffAlive(&s_DatapathBackoff);
    if (g_QNEnv_Health.AgentExited != 1 && g_QNEnv_Health.AgentPid > 0)
        QN_ChildBackoffAlive(&s_AgentBackoff);
    if (g_QNEnv_Health.AgentExited == 1 && g_QNEnv_Health.AgentRefused == 0 && StartDue(&s_AgentBackoff, "agent")) {
        QN_FileLog("<Info>recover agent process again\n");
        s_Supervising = true;
        int ret = _QNEnv_ServiceCommandHandler(kCmdStart, Ctx);
        s_Supervising = false;
        if (ret != 0) {
            QN_FileLog("<Error>recover agent process failed (%d), retry on the next tick.\n", ret);
            return 0;
        }
        g_QNEnv_Health.AgentExited = 0;
        g_QNEnv_Health.AgentPid = static_cast<int32_t>(QN_AgentPid());
    }
    if (gs_DatapathStarted == 0)
        return 0;
    if (QN_LinuxVpnServiceProbe() != 0) {
        if (++uiRetryCnt >= QN_SERVICE_UI_PROBE_MAX_FAIL) {
            QN_FileLog("<Warn>UI exits abnormally, stop agent & datapath process\n");
            _QNEnv_ServiceCommandHandler("stop", Ctx);
            uiRetryCnt = 0;
        }
    } else {
        uiRetryCnt = 0;
    }
    return 0;
}

int QNEnv_ServiceDaemon(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf)
{
    setsid();
    QNEnv_CloseAndRedirectStdios();
    QNEnv_SetProcName(Args->ProcName, "quiltnet_serviced");
    g_QNEnv_Health.DaemonPid = static_cast<int32_t>(getpid());
    QNEnv_HealthSetArgs(Args);
    QN_FileLog("<Info>service daemon started\n");
    QN_LinuxVpnServiceSockAddrSet(Args->WorkPath, nullptr);

    // The server normally exists already (made before the daemon forked, so a second start
    // fails before it touches anything).
    int ret = 0;
    if (_QN_BaseCfgUds.Id != QN_UDS_ID_MONITOR)
        ret = QN_BaseCfgSockServerCreate(QN_UDS_ID_MONITOR);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create UDS server: %s (%d).\n", strerror(ret), ret);
        QN_FileLog("<Info>service daemon exited\n\n");
        return ret;
    }
    QN_SERVICE_CMD_CTX ctx = {Args, FileLogConf};
    QN_BaseCfgSockServerSetCmdHandler(_QNEnv_ServiceCommandHandler, &ctx);
    ret = QNEnv_HealthSetSignalHandler();
    if (ret != 0)
        QN_FileLog("<Error>failed to set signal handling: %s (%d).\n", strerror(ret), ret);

    struct pollfd fds[kPollRoom + 1];
    ret = 0;
    // Supervision keeps its own period, whatever traffic the socket sees.
    uint64_t nextTick = NowMs() + QN_SERVICE_TICK_MS;
    while (g_QNEnv_Health.Exit == 0) {
        uint64_t now = NowMs();
        if (now >= nextTick) {
            ret = _QNEnv_ServiceHealthMonitor(&ctx);
            if (ret != 0) {
                QN_FileLog("<Error>service health monitor failed, exit.\n");
                break;
            }
            now = NowMs();
            nextTick = now + QN_SERVICE_TICK_MS;
            continue;
        }
        int ctrlNum = QN_BaseCfgSockInitPollFds(fds, kPollRoom);
        int sigIdx = ctrlNum;
        fds[sigIdx] = {QNEnv_HealthSignalFd(), POLLIN, 0};
        int timeout = QN_BaseCfgSockPollTimeoutMs(static_cast<int>(nextTick - now));
        int ready = poll(fds, static_cast<nfds_t>(ctrlNum + 1), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            ret = -errno;
            QN_FileLog("<Error>poll failed.");
            break;
        }
        if (ready == 0)
            continue;
        if (fds[sigIdx].revents != 0) {
            QNEnv_HealthSignalHandler(SIGCHLD, nullptr, nullptr);
            ready--;
        }
        if (ready > 0 && QN_BaseCfgSockProcessPollFds(fds, ctrlNum, ready) == -1) {
            QN_FileLog("<Error>service command handling failed, exit.\n");
            ret = -253;
            break;
        }
    }
    Shutdown(Args);
    return ret;
}
