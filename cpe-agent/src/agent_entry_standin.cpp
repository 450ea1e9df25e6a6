// Stand-in for the agent core's entry until the agent lands: it keeps the pid-file lock that
// marks a running agent, reports what it was started with, and runs until it is killed (the
// service daemon stops its agent with SIGKILL; the parent-death signal ends it with the daemon).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "cpe-agent/src/agent_entry.h"
#include "tessel/linux-uspace/qn_log_file.h"
#include "cpe-agent/src/access_name_services.h"
#include "cpe-agent/src/agent_dispatch_services.h"
#include "cpe-agent/src/lan_wan_services.h"

namespace {

// The first 4 bytes of the token's SHA-256, so two starts can be compared without logging it.
void TokenDigest(const char *Token, char *Out, size_t Size)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    snprintf(Out, Size, "-");
    if (EVP_Digest(Token, strlen(Token), md, &mdLen, EVP_sha256(), nullptr) == 1 && mdLen >= 4)
        snprintf(Out, Size, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
}

[[noreturn]] void RunUntilKilled(void)
{
    char sn[256] = "", token[128] = "", domains[1024] = "", digest[16];
    QN_GetMobileDevSn(sn, sizeof(sn));
    QN_GetMobileDevToken(token, sizeof(token));
    QN_GetMobileUIDomains(domains, sizeof(domains));
    TokenDigest(token, digest, sizeof(digest));
    memset(token, 0, sizeof(token));
    QN_FileLog("<Info>agent stand-in running: pid %d, serial '%s', token digest %s, domains '%s'\n",
               static_cast<int>(getpid()), sn, digest, domains);
    for (;;)
        pause();
}

} // namespace

int QN_IsAgentRunning(void)
{
    const char *path = QN_AgentPathPidFile();
    if (path == nullptr || path[0] == '\0')
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    int running = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        running = errno == EWOULDBLOCK ? 1 : 0;
    else
        flock(fd, LOCK_UN);
    close(fd);
    return running;
}

int QN_AgentModulueInit(int Argc, char **Argv)
{
    if (Argc < 1 || Argv == nullptr)
        return -EINVAL;
    const char *path = QN_AgentPathPidFile();
    if (path == nullptr || path[0] == '\0')
        return -EINVAL;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        if (errno != EWOULDBLOCK)
            return -1;
        if (Argc < 2 || Argc > 4) {
            fprintf(stderr, "usage: %s <command> [<value> [<value>]]\n", Argv[0]);
            return 0;
        }
        // The agent's command line is not there yet: the words are only recorded.
        QN_FileLog("<Info>agent stand-in: command '%s' (%d words) not delivered, no command line yet\n", Argv[1],
                   Argc - 1);
        return 0;
    }
    if (Argc != 2 || strcmp(Argv[1], "start") != 0) {
        close(fd);
        return -EINVAL;
    }
    char pid[32];
    int len = snprintf(pid, sizeof(pid), "%u", static_cast<unsigned>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, pid, static_cast<size_t>(len) + 1) != len + 1) {
        close(fd);
        return -EIO;
    }
    RunUntilKilled();
}
