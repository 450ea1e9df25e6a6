// The agent command line's read step on arbitrary request bytes: the bytes go into one end of
// a socket pair whose writing side is then shut, the server's read step serves the other end
// (header, range check, payload, operation) and closes it. The operation at module 1 id 43
// echoes the payload as text, so a payload without a terminator is read through Buff.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/cmd_line_sock.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

QN_EVENT_T sg_Loop;

void EchoOp(QN_CMD_LINE_MSG *Msg)
{
    // Buff always ends in zeros, whatever the client sent.
    if (Msg->Buff[Msg->Len] != '\0' || Msg->Buff[Msg->Len + 1] != '\0')
        abort();
    QN_CmdLineReply(Msg->Fd, 0, "%s", Msg->Buff);
}

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    if (QN_AgentMemModuleRegister() != 0 || QN_EventGlobalInit() != 0 || QN_EventInit(&sg_Loop) != 0)
        abort();
    QN_CmdLineSocketInit();
    QN_CmdLineSetOperations(AGENT_CMD_LINE_MOD_AGENT_MAIN, AGENT_CMD_LINE_CMD_CONFIGURE_STATS, EchoOp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup();
    // Beyond one header and the largest payload the server reads nothing more.
    if (size > sizeof(QN_CMD_LINE_REQ_HDR) + UINT16_MAX)
        size = sizeof(QN_CMD_LINE_REQ_HDR) + UINT16_MAX;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    if (size != 0 && QN_CmdLineMsgSend(sv[1], data, size) != 0)
        abort();
    shutdown(sv[1], SHUT_WR);
    _QN_CmdLineRead(sv[0], EV_READ, &sg_Loop);
    // At most one reply, and it names its own length.
    uint8_t reply[sizeof(QN_CMD_LINE_REPLY_HDR) + QN_CMD_LINE_REPLY_TEXT_MAX + 1];
    size_t got = 0;
    ssize_t n;
    while ((n = recv(sv[1], reply + got, sizeof(reply) - got, 0)) > 0)
        got += static_cast<size_t>(n);
    if (got != 0) {
        QN_CMD_LINE_REPLY_HDR hdr;
        if (got < sizeof(hdr))
            abort();
        memcpy(&hdr, reply, sizeof(hdr));
        if (hdr.RetCode != 0 || got != sizeof(hdr) + hdr.BuffLength)
            abort();
    }
    close(sv[1]);
    return 0;
}
