// Arbitrary bytes from a peer of a control socket: the server reads them over a socket pair,
// checks every frame, answers and closes the connection as it would for a real client. The
// command handler only records (it must not start processes here).
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/ctrl_frame.h"
#include "service/ctrl_sock.h"

namespace {

size_t s_Commands = 0;

int RecordCommand(const char *Cmd, void *)
{
    s_Commands++;
    // A handler failure answers and ends the loop: exercise that path too.
    return strcmp(Cmd, "fail") == 0 ? -5 : 0;
}

void DrainReplies(int Fd)
{
    uint8_t buf[4096];
    while (read(Fd, buf, sizeof(buf)) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool once = [] {
        // Log lines go to standard output while no log is open; keep the fuzzer's output clean.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
        return true;
    }();
    (void)once;
    if (Size > 65536)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        return 0;

    _QN_BaseCfgUds.Id = QN_UDS_ID_MONITOR;
    _QN_BaseCfgUds.ListenSock = -1;
    _QN_BaseCfgUds.ConnNum = 1;
    QN_BASE_CFG_UDS_SVR_CONN *c = &_QN_BaseCfgUds.Conns[0];
    memset(c, 0, sizeof(*c));
    c->Conn.Sock = sv[0];
    c->CredClass = QN_UDS_CRED_CLASS_OWNER;
    c->PeerUid = 0;
    QN_BaseCfgSockServerSetCmdHandler(RecordCommand, nullptr);

    size_t sent = 0;
    bool shut = false;
    for (int round = 0; round < 4096 && _QN_BaseCfgUds.ConnNum == 1; round++) {
        if (sent < Size) {
            ssize_t n = write(sv[1], Data + sent, Size - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        if (sent == Size && !shut) {
            shutdown(sv[1], SHUT_WR);
            shut = true;
        }
        struct pollfd fds[2] = {{-1, 0, 0}, {sv[0], POLLIN, POLLIN}};
        if (QN_BaseCfgSockProcessPollFds(fds, 2, 1) == -1)
            break;
        DrainReplies(sv[1]);
    }
    QN_BaseCfgSockServerDestroy();
    close(sv[1]);
    return 0;
}
