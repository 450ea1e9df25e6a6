#include "service/agent_launcher.h"

#include <errno.h>
#include <net/if.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cpe-agent/src/agent_entry.h"
#include "cpe-agent/src/agent_platform.h"
#include "librtc/agent_log.h"
#include "service/ctrl_sock.h"
#include "service/file_log_conf.h"
#include "service/proc_env.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/run_cmd.h"
#include "service/service_daemon.h"
#include "service/tun_device.h"
#include "service/vpn_service.h"
#include "service/worker_fork.h"

namespace {

pid_t s_AgentId = 0;

constexpr int kReadyTries = 100;
constexpr useconds_t kReadyIntervalUs = 100 * 1000;

int RpFilterOff(const char *TunName)
{
    // The slash form of the key: in the dotted one, every dot of a name such as "tun.0" reads as
    // a separator and the key names nothing.
    return QN_RunArgv({"sysctl", "-w", std::string("net/ipv4/conf/") + TunName + "/rp_filter=0"});
}

int _QN_AgentMainLoop(const char *WorkPath, const char *ProductConfDir, QN_LINUX_FILE_LOG *FileLogConf)
{
    QN_LINUX_AGENT_PARAMS params;
    memset(&params, 0, sizeof(params));
    params.WorkerName = QN_AGENT_WORKER_NAME;
    params.Tag = QN_AGENT_TAG;
    params.WorkerDir = WorkPath;
    params.ProductConfDir = ProductConfDir;
    if (FileLogConf != nullptr)
        params.FileLogConf = *FileLogConf;
    params.VpnServiceConfig = QN_LinuxVpnServiceConfig;
    QN_LinuxAgentGetMobileDevInfo(&params);
    int ret = QN_LinuxAgentInit(&params);
    // The copy of the token is not needed any more once the agent has taken it.
    memset(params.Token, 0, sizeof(params.Token));
    QN_AgentProcessLogJoin();
    if (ret < 0)
        QN_FileLog("<Warn>QN_LinuxAgentInit failed, ret: %d\n", ret);
    char word0[] = QN_AGENT_WORKER_NAME;
    char word1[] = "start";
    char *argv[] = {word0, word1, nullptr};
    return QN_AgentModulueInit(2, argv);
}

} // namespace

int QN_AgentProcessLogOpen(const QN_LINUX_FILE_LOG *FileLogConf)
{
    // Each process writes and rotates its own file alone: a second writer of the daemon's log
    // would count only its own bytes, rotate at the wrong size and lose the lines the other
    // writes between the copy and the truncation.
    return _QN_InitFileLog(FileLogConf, QN_AGENT_LOG_FILE_NAME);
}

void QN_AgentProcessLogJoin(void)
{
    // The agent's log has just opened its own handle on the same file: one of the two goes, so
    // that a single handle counts the file's bytes and rotates it.
    int handle = QN_AgentLogHandle();
    if (handle >= 0)
        QN_FileLogUse(handle);
}

pid_t QN_AgentPid(void)
{
    return s_AgentId;
}

void QN_AgentWorkerDestroy(void)
{
    QN_FileLog("<Info>stop agent process...\n");
    if (s_AgentId > 0)
        kill(s_AgentId, SIGKILL);
}

int QN_WaitForDatapathProcessReady(void)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        QN_FileLog("<Error>Failed to open socket\n");
        return -EMFILE;
    }
    int ret = -ENODEV;
    for (int i = 0; i < kReadyTries; i++) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        QN_SafeStrCopy(ifr.ifr_name, sizeof(ifr.ifr_name), QN_TunName());
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING)) {
            ret = 0;
            break;
        }
        usleep(kReadyIntervalUs);
    }
    close(sock);
    return ret;
}

int QN_AgentWorkerCreate(char *ProcName, const char *WorkPath, const char *ProductConfDir,
                         QN_LINUX_FILE_LOG *FileLogConf)
{
    pid_t pid = QNEnv_ForkWorker("agent");
    if (pid < 0)
        return -1;
    if (pid > 0) {
        s_AgentId = pid;
        return 0;
    }
    QN_AgentProcessLogOpen(FileLogConf);
    QNEnv_SetProcName(ProcName, "quiltnet_agent");

    int ret = QN_WaitForDatapathProcessReady();
    if (ret != 0) {
        QN_FileLog("<Error>datapath process not ready, do not start agent\n");
        return ret;
    }
    ret = RpFilterOff(QN_TunName());
    if (ret != 0) {
        QN_FileLog("<Error>Failed to close rp_filter of %s, ret: %d\n", QN_TunName(), ret);
        return ret;
    }
    ret = _QN_AgentMainLoop(WorkPath, ProductConfDir, FileLogConf);
    QN_FileLog("<Info>agent process exited\n");
    return ret;
}

int QN_CreateAgentProcess(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf)
{
    const pid_t self = getpid();
    int ret = QN_AgentWorkerCreate(Args->ProcName, Args->WorkPath, Args->ProductConfDir, FileLogConf);
    // The child's result goes back to the caller, which ends the child; the child said why.
    if (getpid() != self)
        return ret;
    if (ret < 0) {
        QN_FileLog("<Error>QN_AgentWorkerCreate failed.\n");
        return ret;
    }
    Args->Mode = 0;
    return ret;
}
