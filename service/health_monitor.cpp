#include "service/health_monitor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "cpe-agent/src/agent_entry.h"
#include "service/ctrl_sock.h"
#include "service/datapath_process.h"
#include "service/file_log_conf.h"
#include "service/netfilter_rules.h"
#include "service/sysctl_monitor.h"
#include "tessel/linux-uspace/qn_log_file.h"

QN_HEALTH g_QNEnv_Health = {0, 0, 0, 0, 0, 0, 0};

namespace {

int s_SignalFd = -1;
// The daemon's options, for the restore step after a datapath ended (null outside the daemon).
QN_SERVICE_ARGS *s_Args = nullptr;

std::string StatePath(const QN_SERVICE_ARGS *Args)
{
    return std::string(Args->WorkPath) + "/" QNENV_SYSCTL_STATE_NAME;
}

// The rows not recorded by this process yet, from the state file a daemon left.
void LoadState(const std::string &Path, const QNENV_SYSCTL_ENTRY *Cfg, QNENV_SYSCTL_EARLIER *Earlier)
{
    int err = QNEnv_SysCtlLoadEarlier(Path.c_str(), Cfg, QNENV_SYSCTL_MAX_ROWS, Earlier);
    if (err == EPERM)
        QN_FileLog("<Warn>%s is not root's own regular file: not read.\n", Path.c_str());
    else if (err != 0 && err != ENOENT)
        QN_FileLog("<Error>failed to read %s: %s (%d).\n", Path.c_str(), strerror(err), err);
}

constexpr const char *kEngineProbe = "/0/version";
constexpr const char *kEngineQuit = "quit";

// Reaps Pid when it has ended; true when it was reaped (or is no child of ours any more).
bool ReapOne(int32_t Pid, int *Status = nullptr)
{
    if (Pid <= 0)
        return false;
    for (;;) {
        int status;
        pid_t r = waitpid(Pid, &status, WNOHANG);
        if (r == Pid) {
            if (Status != nullptr)
                *Status = status;
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // ECHILD: someone else reaped it; it is gone all the same.
        return r < 0 && errno == ECHILD;
    }
}

void DrainSignalFd(void)
{
    if (s_SignalFd < 0)
        return;
    struct signalfd_siginfo si[8];
    ssize_t n;
    while ((n = read(s_SignalFd, si, sizeof(si))) > 0) {
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(si[0]); i++) {
            uint32_t sig = si[i].ssi_signo;
            if (sig == SIGTERM || sig == SIGINT) {
                // A service manager's stop: the same clean end as "exit".
                QN_FileLog("<Info>signal %u received, exiting\n", sig);
                g_QNEnv_Health.Exit = 1;
            } else if (sig == SIGHUP) {
                QN_FileLog("<Info>signal %u received, ignored\n", sig);
            }
        }
    }
}

} // namespace

int QNEnv_HealthSetSignalHandler(void)
{
    sigset_t set;
    sigemptyset(&set);
    // These are taken from a descriptor in the poll loop, so no handler ever runs
    // asynchronously, the children are reaped by pid, and SIGTERM/SIGINT end the daemon through
    // its clean-up. An ignored signal would be dropped before the descriptor saw it.
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&set, sig);
        signal(sig, SIG_DFL);
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return errno;
    if (s_SignalFd < 0) {
        s_SignalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (s_SignalFd < 0)
            return errno;
    }
    return 0;
}

int QNEnv_HealthSignalFd(void)
{
    return s_SignalFd;
}

void QNEnv_HealthSignalHandler(int Signal, siginfo_t *Info, void *Context)
{
    (void)Info;
    (void)Context;
    if (Signal != SIGCHLD)
        return;
    DrainSignalFd();
    // Both workers are looked at: several may have ended behind one notification.
    int dpStatus = 0;
    if (ReapOne(g_QNEnv_Health.DatapathPid, &dpStatus)) {
        QN_FileLog("<Info>health monitor received datapath-exit signal.\n");
        if (WIFEXITED(dpStatus) && WEXITSTATUS(dpStatus) == QN_DATAPATH_EXIT_NO_LOG)
            QN_FileLog("<Error>datapath not started: cannot open its log %s.\n", QN_DATAPATH_LOG_NAME);
        g_QNEnv_Health.DatapathPid = 0;
        __atomic_store_n(&g_QNEnv_Health.DatapathExited, 1, __ATOMIC_SEQ_CST);
        // However it ended (killed, crashed, hung and killed), nothing of it stays on the host.
        if (s_Args != nullptr)
            QNEnv_HealthRestoreSystem(s_Args);
    }
    int status = 0;
    if (ReapOne(g_QNEnv_Health.AgentPid, &status)) {
        QN_FileLog("<Info>health monitor received agent-exit signal.\n");
        g_QNEnv_Health.AgentPid = 0;
        g_QNEnv_Health.AgentExited = 1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == QN_AGENT_RESULT_CONF_REFUSED) {
            g_QNEnv_Health.AgentRefused = 1;
            QN_FileLog("<Error>agent refused its configuration: not restarted until the next start.\n");
        }
    }
}

void QNEnv_HealthWaitChildren(int Ms)
{
    if (s_SignalFd >= 0) {
        struct pollfd pfd = {s_SignalFd, POLLIN, 0};
        while (poll(&pfd, 1, Ms) < 0 && errno == EINTR) {
        }
    } else if (Ms > 0) {
        usleep(static_cast<useconds_t>(Ms) * 1000U);
    }
    QNEnv_HealthSignalHandler(SIGCHLD, nullptr, nullptr);
}

int _QNEnv_HealthEngineCommand(const char *Cmd, int TimeoutMs)
{
    const char *cmds[] = {Cmd};
    int ret = QN_BaseCfgSockCommand(QN_UDS_ID_DATAPATH, 1, cmds, TimeoutMs, -1, nullptr);
    if (ret == EAGAIN || ret == EINPROGRESS || ret == ETIMEDOUT) {
        QN_FileLog("<Error>command '%s' timeout.\n", Cmd);
        return EAGAIN;
    }
    if (ret != 0)
        QN_FileLog("<Error>command '%s' failed: %s (%d).\n", Cmd, strerror(ret > 0 ? ret : -ret), ret);
    return ret;
}

int QNEnv_HealthProbeEngine(int TimeoutMs)
{
    return _QNEnv_HealthEngineCommand(kEngineProbe, TimeoutMs);
}

int QNEnv_HealthCommandEngineToQuit(void)
{
    return _QNEnv_HealthEngineCommand(kEngineQuit, QN_SERVICE_ENGINE_PROBE_TIMEOUT_MS);
}

void QNEnv_HealthSetArgs(QN_SERVICE_ARGS *Args)
{
    s_Args = Args;
}

void QNEnv_HealthRecordEarlier(void)
{
    const QNENV_SYSCTL_ENTRY *cfg = QNEnv_SysCtlCfg();
    QNENV_SYSCTL_EARLIER *earlier = QNEnv_SysCtlEarlier();
    if (s_Args == nullptr) {
        QNEnv_SysCtlRecordEarlier(cfg, QNENV_SYSCTL_MAX_ROWS, earlier);
        return;
    }
    const std::string path = StatePath(s_Args);
    LoadState(path, cfg, earlier);
    QNEnv_SysCtlRecordEarlier(cfg, QNENV_SYSCTL_MAX_ROWS, earlier);
    int err = QNEnv_SysCtlSaveEarlier(path.c_str(), cfg, QNENV_SYSCTL_MAX_ROWS, earlier);
    if (err != 0)
        QN_FileLog("<Error>failed to save the settings before the start in %s: %s (%d).\n", path.c_str(), strerror(err),
                   err);
}

void QNEnv_HealthRestoreSystem(QN_SERVICE_ARGS *Args)
{
    QNEnv_IptSetup(Args->TunName, Args->BypassMark, FALSE);
    QNEnv_BypassDpIptSetup(FALSE);
    QN_ClearIpRule();
    const QNENV_SYSCTL_ENTRY *cfg = QNEnv_SysCtlCfg();
    QNENV_SYSCTL_EARLIER *earlier = QNEnv_SysCtlEarlier();
    LoadState(StatePath(Args), cfg, earlier);
    QNEnv_SysCtlRestoreEarlier(cfg, QNENV_SYSCTL_MAX_ROWS, earlier);
}

void QNEnv_HealthForgetEarlier(QN_SERVICE_ARGS *Args)
{
    const std::string path = StatePath(Args);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        QN_FileLog("<Error>failed to remove %s: %s (%d).\n", path.c_str(), strerror(errno), errno);
}
