#include "service/worker_fork.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "service/ctrl_sock.h"
#include "service/proc_env.h"
#include "tessel/linux-uspace/qn_fork.h"
#include "tessel/linux-uspace/qn_log_file.h"

pid_t QNEnv_ForkWorker(const char *Name)
{
    pid_t parent = getpid();
    // The worker runs on in this program's code: nothing of RCU may wait in it for a thread of
    // the daemon (which has none of its own).
    pid_t pid = QN_ForkProcess();
    if (pid < 0) {
        int err = errno;
        QN_FileLog("<Error>Failed to fork %s process: %s (%d).\n", Name, strerror(err), err);
        return -err;
    }
    if (pid > 0) {
        // Said by the daemon: the worker never writes the daemon's log, whose handle it only
        // inherited (its write could rotate the file under the daemon).
        QN_FileLog("<Info>%s process %d created\n", Name, static_cast<int>(pid));
        return pid;
    }

    if (!QNEnv_BindToParent(parent))
        _exit(0);
    // The worker must neither inherit the daemon's blocked signals nor its signal descriptor.
    QNEnv_ResetChildSignals();
    // The daemon's server and log are closed cleanly before the descriptors go, so nothing
    // closes a number that the worker opens afterwards.
    QN_BaseCfgSockServerDestroy();
    QN_FileLogRelease();
    QNEnv_CloseFds();
    return 0;
}
