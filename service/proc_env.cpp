#include "service/proc_env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <linux/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tessel/linux-uspace/qn_fork.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "tessel/common/qn_safe_str.h"

namespace {

char *s_ArgBlock = nullptr;
size_t s_ArgBlockLen = 0; // bytes, the final NUL included
// Where the name lives when the argument block is too short for it: an anonymous page, since
// the kernel shows the arguments only from anonymous memory.
char *s_NamePage = nullptr;
constexpr size_t kNamePageSize = 4096;

// Points the process's argument area at Name in a page of its own (the kernel allows this to
// the process itself through the whole memory map): true when it worked.
bool ShowNameFromOwnPage(const char *Name)
{
    if (s_NamePage == nullptr) {
        void *p = mmap(nullptr, kNamePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        s_NamePage = static_cast<char *>(p);
    }
    size_t len = QN_SafeStrCopy(s_NamePage, kNamePageSize, Name);
    if (len >= kNamePageSize)
        return false;

    // The rest of the map stays as it is: read it back from /proc/self/stat.
    FILE *f = fopen("/proc/self/stat", "re");
    if (f == nullptr)
        return false;
    char stat[2048];
    size_t n = fread(stat, 1, sizeof(stat) - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char *p = strrchr(stat, ')');
    if (p == nullptr)
        return false;
    unsigned long field[53] = {};
    // Field 3 (the state) is the first after the command name.
    int idx = 3;
    for (p++; *p != '\0' && idx < 53; idx++) {
        while (*p == ' ')
            p++;
        char *end = nullptr;
        field[idx] = strtoul(p, &end, 10);
        if (end == p)
            while (*end != ' ' && *end != '\0')
                end++;
        p = end;
    }
    if (idx < 52 || field[26] == 0 || field[45] == 0 || field[50] == 0)
        return false;
    struct prctl_mm_map map;
    memset(&map, 0, sizeof(map));
    map.start_code = field[26];
    map.end_code = field[27];
    map.start_stack = field[28];
    map.start_data = field[45];
    map.end_data = field[46];
    map.start_brk = field[47];
    map.brk = reinterpret_cast<unsigned long>(sbrk(0));
    map.arg_start = reinterpret_cast<unsigned long>(s_NamePage);
    map.arg_end = map.arg_start + len + 1;
    map.env_start = field[50];
    map.env_end = field[51];
    map.exe_fd = static_cast<uint32_t>(-1);
    return prctl(PR_SET_MM, PR_SET_MM_MAP, reinterpret_cast<unsigned long>(&map), sizeof(map), 0) == 0;
}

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
    pid_t pid = QN_ForkProcess();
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
    // Once the argument area lives in its own page (a forked worker inherits that), the name
    // goes there.
    if (s_NamePage != nullptr && ShowNameFromOwnPage(Name))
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
    // Too short: show the name from a page of its own; when the kernel refuses that, the name
    // is cut to the block.
    memset(block, 0, blockLen);
    if (ShowNameFromOwnPage(Name))
        return;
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

int QNEnv_SetProcessPriority(int Nice)
{
    int failure = 0;
    // Twice: a thread that an earlier one started during the first walk is met in the second.
    for (int pass = 0; pass < 2; pass++) {
        DIR *d = opendir("/proc/self/task");
        if (d == nullptr)
            return errno;
        while (struct dirent *e = readdir(d)) {
            char *end = nullptr;
            long tid = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || tid <= 0)
                continue;
            // A thread that ended meanwhile is no failure.
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), Nice) != 0 && errno != ESRCH && failure == 0)
                failure = errno;
        }
        closedir(d);
    }
    return failure;
}
