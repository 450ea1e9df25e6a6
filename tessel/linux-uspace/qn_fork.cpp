#include "tessel/linux-uspace/qn_fork.h"

#include <errno.h>
#include <unistd.h>

#include "tessel/linux-uspace/qn_rcu.h"

pid_t QN_ForkProcess(void)
{
    int ret = QN_RcuBeforeFork();
    if (ret != 0) {
        errno = -ret;
        return -1;
    }
    pid_t pid = fork();
    int err = errno;
    if (pid == 0) {
        QN_RcuAfterForkChild();
        return 0;
    }
    QN_RcuAfterForkParent();
    errno = err;
    return pid;
}
