#include "tessel/linux-uspace/run_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tessel/linux-uspace/qn_log_file.h"

namespace {

constexpr const char *kChildEnv[] = {"PATH=" QN_RUN_CMD_SEARCH_PATH, "LC_ALL=C", nullptr};

uint64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

// A descriptor closed at the end of its scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The program to execute: a name with a slash as given, else the first executable file of that
// name in the fixed search path.
bool ResolveProgram(const char *Name, std::string *Path)
{
    if (strchr(Name, '/') != nullptr) {
        *Path = Name;
        return true;
    }
    const char *dirs = QN_RUN_CMD_SEARCH_PATH;
    while (*dirs != '\0') {
        const char *end = strchr(dirs, ':');
        size_t len = end != nullptr ? static_cast<size_t>(end - dirs) : strlen(dirs);
        std::string candidate(dirs, len);
        candidate += '/';
        candidate += Name;
        if (access(candidate.c_str(), X_OK) == 0) {
            *Path = candidate;
            return true;
        }
        dirs += len;
        if (*dirs == ':')
            dirs++;
    }
    return false;
}

void AppendCapped(std::string *Out, const char *Data, size_t Len)
{
    if (Out == nullptr || Out->size() >= QN_RUN_CMD_OUTPUT_MAX)
        return;
    size_t room = QN_RUN_CMD_OUTPUT_MAX - Out->size();
    Out->append(Data, Len < room ? Len : room);
}

// Reads what is available; false once the pipe is at its end (or broken).
bool DrainPipe(int Fd, std::string *Out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(Fd, buf, sizeof(buf));
        if (n > 0) {
            AppendCapped(Out, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

void SetNonBlocking(int Fd)
{
    int flags = fcntl(Fd, F_GETFL);
    if (flags >= 0)
        fcntl(Fd, F_SETFL, flags | O_NONBLOCK);
}

int PidfdOpen(pid_t Pid)
{
#ifdef SYS_pidfd_open
    // The descriptor is close-on-exec by the kernel's own default.
    return static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
#else
    (void)Pid;
    errno = ENOSYS;
    return -1;
#endif
}

thread_local int t_CancelFd = -1;

bool CancelRequested(void)
{
    if (t_CancelFd < 0)
        return false;
    struct pollfd p = {t_CancelFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool IsShellSpecial(char c)
{
    return strchr("'\"\\$`|&;<>()*?[]{}~#\n\r", c) != nullptr;
}

// Waits for the child with a deadline; kills its process group when the deadline passes or the
// thread's cancel descriptor becomes readable.
void Supervise(pid_t Pid, int OutFd, int ErrFd, uint64_t Deadline, QN_RUN_CMD_RESULT *Res, std::string *Out,
               std::string *Err)
{
    Fd pidfd(PidfdOpen(Pid));
    bool outOpen = OutFd >= 0, errOpen = ErrFd >= 0;
    bool exited = false;
    int status = 0;

    while (!exited) {
        uint64_t now = NowMs();
        const bool cancel = CancelRequested();
        if (now >= Deadline || cancel) {
            kill(-Pid, SIGKILL);
            kill(Pid, SIGKILL);
            if (cancel)
                Res->Canceled = TRUE;
            else
                Res->TimedOut = TRUE;
            while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
            break;
        }
        struct pollfd pfd[4];
        nfds_t n = 0;
        int outIdx = -1, errIdx = -1;
        if (outOpen) {
            outIdx = static_cast<int>(n);
            pfd[n++] = {OutFd, POLLIN, 0};
        }
        if (errOpen) {
            errIdx = static_cast<int>(n);
            pfd[n++] = {ErrFd, POLLIN, 0};
        }
        if (pidfd.get() >= 0)
            pfd[n++] = {pidfd.get(), POLLIN, 0};
        if (t_CancelFd >= 0)
            pfd[n++] = {t_CancelFd, POLLIN, 0};
        uint64_t left = Deadline - now;
        // Without a process descriptor the exit is noticed by looking now and then.
        uint64_t cap = pidfd.get() >= 0 ? 60000 : 20;
        int wait = static_cast<int>(left < cap ? left : cap);
        int ready = poll(pfd, n, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            if (outIdx >= 0 && pfd[outIdx].revents != 0)
                outOpen = DrainPipe(OutFd, Out);
            if (errIdx >= 0 && pfd[errIdx].revents != 0)
                errOpen = DrainPipe(ErrFd, Err);
        }
        pid_t r = waitpid(Pid, &status, WNOHANG);
        if (r == Pid)
            exited = true;
        else if (r < 0 && errno != EINTR) {
            // Reaped by someone else (SIGCHLD ignored): the status is unknown.
            Res->Status = -1;
            return;
        }
    }
    // What the child wrote before it ended; a descendant that keeps the pipe open is not waited for.
    if (outOpen)
        DrainPipe(OutFd, Out);
    if (errOpen)
        DrainPipe(ErrFd, Err);

    if (Res->TimedOut || Res->Canceled) {
        Res->Status = -1;
        Res->TermSignal = SIGKILL;
    } else if (WIFEXITED(status)) {
        Res->Status = WEXITSTATUS(status);
    } else {
        Res->Status = -1;
        Res->TermSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
}

} // namespace

void QN_RunCmdSetThreadCancelFd(int Fd)
{
    t_CancelFd = Fd;
}

std::string QN_RunCmdLine(const std::vector<std::string> &Argv)
{
    std::string line;
    for (size_t i = 0; i < Argv.size(); i++) {
        if (i > 0)
            line += ' ';
        const std::string &w = Argv[i];
        bool quote = w.empty();
        for (char c : w)
            if (c == ' ' || c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                quote = true;
        if (!quote) {
            line += w;
            continue;
        }
        line += '\'';
        for (char c : w) {
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '\'' || c == '\\') {
                line += '\\';
                line += c;
            } else if (u < 0x20 || u == 0x7f) {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\x%02x", u);
                line += esc;
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

int QN_RunCmdArgv(const char *const *Argv, const QN_RUN_CMD_OPTS *Opts, QN_RUN_CMD_RESULT *Result)
{
    QN_RUN_CMD_RESULT local;
    QN_RUN_CMD_RESULT *res = Result != nullptr ? Result : &local;
    res->Status = -1;
    res->TermSignal = 0;
    res->TimedOut = FALSE;
    res->SpawnErr = 0;
    res->Canceled = FALSE;
    res->Output.clear();
    res->ErrOutput.clear();
    QN_RUN_CMD_OPTS opts = Opts != nullptr ? *Opts : QN_RUN_CMD_OPTS{0, FALSE, FALSE};

    if (Argv == nullptr || Argv[0] == nullptr || Argv[0][0] == '\0') {
        res->SpawnErr = EINVAL;
        return -1;
    }
    std::vector<std::string> words;
    for (const char *const *p = Argv; *p != nullptr; p++)
        words.emplace_back(*p);
    std::string line = QN_RunCmdLine(words);
    if (!opts.Quiet)
        QN_FileLog("<Info>%s\n", line.c_str());

    if (CancelRequested()) {
        res->Canceled = TRUE;
        res->SpawnErr = ECANCELED;
        QN_FileLog("<Error>command '%s' not run: its thread is being stopped.\n", line.c_str());
        return -1;
    }
    std::string path;
    if (!ResolveProgram(Argv[0], &path)) {
        res->SpawnErr = ENOENT;
        QN_FileLog("<Error>failed to run '%s': %s (%d).\n", line.c_str(), strerror(ENOENT), ENOENT);
        return -1;
    }

    int outPipe[2], errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        res->SpawnErr = errno;
        QN_FileLog("<Error>failed to run '%s': %s (%d).\n", line.c_str(), strerror(res->SpawnErr), res->SpawnErr);
        return -1;
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    Fd errRead, errWrite;
    if (!opts.MergeStderr) {
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            res->SpawnErr = errno;
            QN_FileLog("<Error>failed to run '%s': %s (%d).\n", line.c_str(), strerror(res->SpawnErr), res->SpawnErr);
            return -1;
        }
        errRead.reset(errPipe[0]);
        errWrite.reset(errPipe[1]);
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, opts.MergeStderr ? outWrite.get() : errWrite.get(), 2);
    // Whatever the caller holds open, the command sees only its three standard streams.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int ret = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), const_cast<char *const *>(kChildEnv));
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    outWrite.reset();
    errWrite.reset();
    if (ret != 0) {
        res->SpawnErr = ret;
        QN_FileLog("<Error>failed to run '%s': %s (%d).\n", line.c_str(), strerror(ret), ret);
        return -1;
    }

    SetNonBlocking(outRead.get());
    if (errRead.get() >= 0)
        SetNonBlocking(errRead.get());
    uint32_t timeout = opts.TimeoutMs != 0 ? opts.TimeoutMs : QN_RUN_CMD_DEFAULT_TIMEOUT_MS;
    Supervise(pid, outRead.get(), errRead.get(), NowMs() + timeout, res, Result != nullptr ? &res->Output : nullptr,
              Result != nullptr ? &res->ErrOutput : nullptr);
    if (res->TimedOut)
        QN_FileLog("<Error>command '%s' timed out after %u ms, killed.\n", line.c_str(), timeout);
    else if (res->Canceled)
        QN_FileLog("<Error>command '%s' killed: its thread is being stopped.\n", line.c_str());
    return res->Status;
}

int QN_RunCmdVec(const std::vector<std::string> &Argv, const QN_RUN_CMD_OPTS *Opts, QN_RUN_CMD_RESULT *Result)
{
    std::vector<const char *> argv;
    for (const std::string &w : Argv)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return QN_RunCmdArgv(argv.data(), Opts, Result);
}

int QN_RunArgv(const std::vector<std::string> &Argv)
{
    return QN_RunCmdVec(Argv, nullptr, nullptr);
}

int QN_RunArgv(std::initializer_list<std::string> Argv)
{
    return QN_RunArgv(std::vector<std::string>(Argv));
}

int QN_RunArgvOutput(const std::vector<std::string> &Argv, std::string *Output)
{
    QN_RUN_CMD_RESULT res;
    int st = QN_RunCmdVec(Argv, nullptr, &res);
    if (Output != nullptr)
        *Output = std::move(res.Output);
    return st;
}

std::vector<std::string> QN_RunCmdSplitLines(const std::string &Output)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Output.size()) {
        size_t nl = Output.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(Output.substr(start));
            break;
        }
        lines.push_back(Output.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

BOOL QN_RunCmdSplitWords(const char *Text, std::vector<std::string> *Words)
{
    if (Text == nullptr || Words == nullptr)
        return FALSE;
    Words->clear();
    std::string word;
    for (const char *p = Text;; p++) {
        char c = *p;
        if (c == '\0' || c == ' ' || c == '\t') {
            if (!word.empty())
                Words->push_back(word);
            word.clear();
            if (c == '\0')
                break;
            continue;
        }
        if (IsShellSpecial(c)) {
            Words->clear();
            return FALSE;
        }
        word += c;
    }
    return Words->empty() ? FALSE : TRUE;
}
