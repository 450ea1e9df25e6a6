// The IMC frame decode of both ends over the input as a stream of frames: the server's request
// decode (then its dispatch to a handler), or the client's reply decode. The receive over a
// socket is the scenarios' to drive.
// Input: [0] bit 0 chooses the client's side; the rest is the stream.
#include <stdint.h>
#include <string.h>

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
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    size_t pos = 1;
    while (msg != nullptr) {
        QN_FlexMsgResetDataLen(msg);
        size_t used = 0;
        if (QN_ImcDecode(msg, client ? TRUE : FALSE, Data + pos, Size - pos, &used) != 0)
            break;
        if (used < QN_IMC_HDR_LEN || used > Size - pos || used != msg->Pos)
            __builtin_trap();
        pos += used;
        if (client) {
            if (QN_ImcReplyHdr(msg)->PayloadBytes + QN_IMC_HDR_LEN != msg->Pos)
                __builtin_trap();
            continue;
        }
        // The control module's report start would connect out: everything else is served.
        const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(msg);
        if (hdr->Mod == QN_IMC_MOD_CTRL && hdr->OpType == QN_IMC_CONF_CTRL_OPTYPE_REPORT_INIT)
            continue;
        _QN_ImcConfServerDispatch(msg);
        if (msg->Pos < QN_IMC_HDR_LEN || QN_ImcReplyHdr(msg)->PayloadBytes + QN_IMC_HDR_LEN != msg->Pos)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    return 0;
}
