// Stand-in for the datapath process until its host side lands: it is forked and supervised
// like the real one (dies with the daemon, names itself, keeps its own log, serves
// "cfg.acce.quiltnet" so the daemon's "/0/version" probe is answered, ends on "quit"), brings up
// the TUN interface the agent waits for, and records the rule set-up calls instead of making
// them. It moves no packets.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ctrl_sock.h"
#include "datapath_process.h"
#include "file_log_conf.h"
#include "netfilter_rules.h"
#include "proc_env.h"
#include "qn_log_file.h"
#include "qn_safe_str.h"

namespace {

constexpr int kPollRoom = 5;

// A layer-3 TUN interface without packet information, brought up: its descriptor or -errno.
int TunUp(const char *Name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    QN_SafeStrCopy(ifr.ifr_name, sizeof(ifr.ifr_name), Name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
            ifr.ifr_flags |= IFF_UP;
            ioctl(sock, SIOCSIFFLAGS, &ifr);
        }
        close(sock);
    }
    return fd;
}

int _QNEnv_RunDatapath(QN_SERVICE_ARGS *Args)
{
    QNEnv_IptSetup(Args->TunName, Args->BypassMark, FALSE);
    QNEnv_IptSetup(Args->TunName, Args->BypassMark, TRUE);
    int tun = TunUp(Args->TunName);
    if (tun < 0)
        QN_FileLog("<Error>failed to create TUN interface: %s (%d).\n", strerror(-tun), -tun);
    QNEnv_BypassDpIptSetup(TRUE);
    QN_FileLog("<Info>Datapath start to run\n");

    int ret = 0;
    struct pollfd fds[kPollRoom];
    for (;;) {
        int n = QN_BaseCfgSockInitPollFds(fds, kPollRoom);
        int ready = poll(fds, static_cast<nfds_t>(n), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            ret = errno;
            QN_FileLog("<Error>poll failed.");
            break;
        }
        if (ready > 0 && QN_BaseCfgSockProcessPollFds(fds, n, ready) == -1) {
            ret = -32700;
            break;
        }
    }
    if (tun >= 0)
        close(tun);
    QNEnv_IptSetup(Args->TunName, Args->BypassMark, FALSE);
    QNEnv_BypassDpIptSetup(FALSE);
    QN_ClearIpRule();
    return ret;
}

} // namespace

int QN_CreateDatapathProcess(QN_SERVICE_ARGS *Args, QN_LINUX_FILE_LOG *FileLogConf, pid_t *Pid)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        QN_FileLog("<Error>Failed to fork datapath process: %s (%d).\n", strerror(err), err);
        return -err;
    }
    if (pid > 0) {
        if (Pid != nullptr)
            *Pid = pid;
        return 0;
    }

    QN_FileLog("<Info>datapath process %d created\n", static_cast<int>(getpid()));
    if (!QNEnv_BindToParent(parent))
        _exit(0);
    QNEnv_ResetChildSignals();
    // The daemon's server and log are closed cleanly before the descriptors go, so nothing
    // closes a number that the datapath has opened since.
    QN_BaseCfgSockServerDestroy();
    QN_FileLogRelease();
    QNEnv_CloseFds();
    if (FileLogConf != nullptr) {
        int ret = _QN_InitFileLog(FileLogConf, QN_DATAPATH_LOG_NAME);
        if (ret != 0) {
            QN_FileLog("<Error>Init file log failed \n");
            return ret;
        }
    }
    _QNEnv_SetSignalHandler();
    QNEnv_SetProcName(Args->ProcName, QN_DATAPATH_PROC_NAME);

    int ret = QN_BaseCfgSockServerCreate(QN_UDS_ID_DATAPATH);
    if (ret != 0) {
        QN_FileLog("<Error>failed to create UDS server: %s (%d).\n", strerror(ret), ret);
    } else {
        ret = _QNEnv_RunDatapath(Args);
        QN_FileLog("<Info>Datapath exited (%d)\n", ret);
        QN_BaseCfgSockServerDestroy();
    }
    QN_FileLogRelease();
    return ret;
}
