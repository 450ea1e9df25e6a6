// IMC module 5's handler on arbitrary requests against started tables.
// Input: [0..1] operation code (host order), the rest the payload.
#include <string.h>

#include "tessel/common/imc_frame.h"
#include "tests/fuzz/netio_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 2 || Size > 65536)
        return 0;
    QN_NetIoFuzzSetup();
    uint16_t op;
    memcpy(&op, Data, 2);
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    if (msg == nullptr)
        return 0;
    QN_ImcRequstInitHdr(msg, QN_IMC_MOD_NETIO, op);
    if (QN_ImcSafeSetRequestPayload(msg, Data + 2, Size - 2) == 0) {
        _QN_NetIoImcConfigFunc(msg);
        const QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg);
        if (hdr->RetCode > 0 || msg->Pos != QN_IMC_HDR_LEN + hdr->PayloadBytes)
            __builtin_trap();
    }
    QN_FlexMsgFree(msg);
    return 0;
}
