// The IMC receives of both ends over a stream whose bytes come from the input: the server's
// request receive (then its dispatch to a handler), or the client's reply receive.
// Input: [0] bit 0 chooses the client's side; the rest is the stream.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_quiet.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

QN_ERR_T Echo(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    if (hdr.PayloadBytes + QN_IMC_HDR_LEN != Msg->Pos)
        __builtin_trap();
    char copy[64];
    size_t n = hdr.PayloadBytes < sizeof(copy) ? static_cast<size_t>(hdr.PayloadBytes) : sizeof(copy);
    memcpy(copy, Msg->FlexBuf + QN_IMC_HDR_LEN, n);
    QN_ImcReplyInitHdr(Msg, 0);
    return QN_ImcSafeSetReplyPayload(Msg, copy, n);
}

void Setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QN_FuzzQuietStdout();
    QN_FlexMsgInit();
    QN_ImcConfRegister(QN_IMC_MOD_DATAPATH, Echo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1 || Size > kMaxInput)
        return 0;
    Setup();
    const bool client = (Data[0] & 1) != 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int sndbuf = static_cast<int>(kMaxInput * 2);
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    if (Size > 1 && write(sv[1], Data + 1, Size - 1) != static_cast<ssize_t>(Size - 1)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);

    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    QN_IMC_CONF_ENTRY entry = {};
    entry.Sock = sv[0];
    entry.Port = 1;
    entry.Task.Tid = 0;
    entry.Task.IsStop = FALSE;
    while (msg != nullptr) {
        if (client) {
            if (_QN_ImcConfRecvReply(sv[0], msg) != 0)
                break;
            if (QN_ImcReplyHdr(msg)->PayloadBytes + QN_IMC_HDR_LEN != msg->Pos)
                __builtin_trap();
            continue;
        }
        QN_FlexMsgResetDataLen(msg);
        if (_QN_ImcConfServerRecv(&entry, msg) != 0)
            break;
        // The control module's report start would connect out: everything else is served.
        const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(msg);
        if (hdr->Mod == QN_IMC_MOD_CTRL && hdr->OpType == QN_IMC_CONF_CTRL_OPTYPE_REPORT_INIT)
            continue;
        _QN_ImcConfServerDispatch(msg);
        if (msg->Pos < QN_IMC_HDR_LEN || QN_ImcReplyHdr(msg)->PayloadBytes + QN_IMC_HDR_LEN != msg->Pos)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
