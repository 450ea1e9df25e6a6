#include "proc_env.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qn_log_file.h"
#include "qn_safe_str.h"

namespace {

char *s_ArgBlock = nullptr;
size_t s_ArgBlockLen = 0; // bytes, the final NUL included
// Where the name lives when the argument block is too short for it.
char s_NameCopy[64];

} // namespace

void QNEnv_CloseFds(void)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    struct rlimit rl;
    long limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1024)
        limit = static_cast<long>(rl.rlim_cur);
    for (long fd = 3; fd < limit; fd++)
        close(static_cast<int>(fd));
}

void QNEnv_CloseAndRedirectStdios(void)
{
    close(2);
    close(1);
    close(0);
    // The lowest free descriptors are taken: 0, then 1, then 2.
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = out >= 0 ? dup(out) : -1;
    (void)in;
    (void)err;
}

void _QNEnv_CloseAndRedirectStdios(void)
{
    QNEnv_CloseAndRedirectStdios();
}

void _QNEnv_SetSignalHandler(void)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
}

int _QNEnv_ForkDaemon(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        QN_FileLog("<Error>failed to fork daemon: %s (%d).\n", strerror(err), err);
        return -err;
    }
    if (pid > 0)
        return 1;
    setsid();
    _QNEnv_SetSignalHandler();
    umask(022);
    if (chdir("/") != 0) {
        int err = errno;
        QN_FileLog("<Error>failed to set working dir: %s (code: %d).\n", "/", err);
    }
    return 0;
}

void QNEnv_ProcNameInit(int Argc, char **Argv)
{
    if (Argc <= 0 || Argv == nullptr || Argv[0] == nullptr)
        return;
    s_ArgBlock = Argv[0];
    char *end = Argv[0] + strlen(Argv[0]) + 1;
    // Only arguments that follow each other in memory belong to the block.
    for (int i = 1; i < Argc && Argv[i] == end; i++)
        end = Argv[i] + strlen(Argv[i]) + 1;
    s_ArgBlockLen = static_cast<size_t>(end - Argv[0]);
}

void QNEnv_SetProcName(char *ProcName, const char *Name)
{
    if (Name == nullptr)
        return;
    size_t nameLen = strlen(Name);
    prctl(PR_SET_NAME, Name, 0, 0, 0);
    if (ProcName == nullptr)
        return;

    char *block = ProcName;
    size_t blockLen = strlen(ProcName) + 1;
    if (ProcName == s_ArgBlock && s_ArgBlockLen > blockLen)
        blockLen = s_ArgBlockLen;
    if (nameLen < blockLen) {
        memset(block, 0, blockLen);
        memcpy(block, Name, nameLen);
        return;
    }
    // Too short: show a copy of the name instead (needs the right to change the process's
    // memory map, which root has); otherwise the name is cut to the block.
    QN_SafeStrCopy(s_NameCopy, sizeof(s_NameCopy), Name);
    size_t copyLen = strlen(s_NameCopy) + 1;
    unsigned long start = reinterpret_cast<unsigned long>(s_NameCopy);
    if (prctl(PR_SET_MM, PR_SET_MM_ARG_START, start, 0, 0) == 0 &&
        prctl(PR_SET_MM, PR_SET_MM_ARG_END, start + copyLen, 0, 0) == 0)
        return;
    memset(block, 0, blockLen);
    memcpy(block, Name, blockLen - 1);
}

BOOL QNEnv_BindToParent(pid_t ParentPid)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        return FALSE;
    // The parent may have died between the fork and the request: the signal would never come.
    return getppid() == ParentPid ? TRUE : FALSE;
}

void QNEnv_ResetChildSignals(void)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
}
